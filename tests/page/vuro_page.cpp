// Writes the embedded page exactly as the launcher assembles it, for the
// browser tests: vuro_page OUTPUT.html [NEWS.json]. With a news file, the
// page is assembled from the embedded tree with that news file instead.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "launcher/web/web_page.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "uso: vuro_page SALIDA.html [NOVEDADES.json]\n");
        return 2;
    }
    base::Result<std::string> assembled;
    const base::Result<std::string>* page = &launcher::pageText();
    std::string news;
    if (argc == 3) {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vuro_page: no se pudo leer %s\n", argv[2]);
            return 1;
        }
        news.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        launcher::fileTree tree = launcher::embeddedUI();
        tree["ui/news.json"] = news;
        assembled = launcher::assemblePage(tree);
        page = &assembled;
    }
    if (!*page) {
        std::fprintf(stderr, "vuro_page: %s\n", page->error().text().c_str());
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << **page;
    out.close();
    if (!out) {
        std::fprintf(stderr, "vuro_page: no se pudo escribir %s\n", argv[1]);
        return 1;
    }
    return 0;
}

#include "launcher/entry/log_detail.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace launcher {
namespace {

class ProfileEnv : public ::testing::Test {
protected:
    void SetUp() override {
        saved_[0] = base::getEnv("LOCALAPPDATA");
        saved_[1] = base::getEnv("USERPROFILE");
        base::setEnv("LOCALAPPDATA", "");
        base::setEnv("USERPROFILE", "");
    }
    void TearDown() override {
        base::setEnv("LOCALAPPDATA", saved_[0]);
        base::setEnv("USERPROFILE", saved_[1]);
    }
    std::string saved_[2];
};

TEST(ReplacePathFold, Table) {
    struct Case {
        std::string text, path, want;
    };
    const Case cases[] = {
        {"abrir C:/Games/X/quorin/config.ini", "c:\\games\\x", "abrir <p>/quorin/config.ini"},
        {"C:\\GAMES\\X y c:/games/x", "C:\\Games\\X\\", "<p> y <p>"},
        {"sin coincidencia", "c:\\games\\x", "sin coincidencia"},
        {"C:\\a\\b", "C:\\a\\.\\b\\..\\b", "<p>"},                 // cleaned before matching
        {"C:\\a\\b", "C:\\\\a\\\\b", "<p>"},                        // duplicate separators
        {"corto C:\\x", "C:\\", "corto C:\\x"},                     // root-like: nothing replaced
        {"vacio", "", "vacio"},
        {"xy xy", "xy", "xy xy"},                                   // under 3 bytes
        {"aaaa", "aaa", "<p>a"},                                    // non-overlapping, left to right
        {"/home/jugador/juego/orvel.ini", "/home/jugador/juego", "<p>/orvel.ini"},
        {"\\\\srv\\share\\juego\\a", "//srv/share/juego", "<p>\\a"},
        {"Ñ C:\\Ñ\\x", "c:\\ñ", "Ñ C:\\Ñ\\x"},                     // only ASCII letters fold
    };
    for (const auto& c : cases) EXPECT_EQ(replacePathFold(c.text, c.path, "<p>"), c.want) << c.text << " / " << c.path;
}

TEST(ReplacePathFold, CleanWindowsPath) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"C:/a//b/./c/../d/", "C:\\a\\b\\d"}, {"", "."}, {"a/../..", ".."}, {"\\..\\a", "\\a"}, {"C:\\", "C:\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.want) << c.in;
}

TEST_F(ProfileEnv, LogDetailRedactsAndQuotes) {
    base::Error err = base::Error::make("abrir C:/Games/X/quorin/config.ini: acceso denegado");
    EXPECT_EQ(logDetail(err, "c:\\games\\x"), "\"abrir <paquete>/quorin/config.ini: acceso denegado\"");
    EXPECT_EQ(logDetail(base::Error(), "c:\\games\\x"), "");
}

TEST_F(ProfileEnv, LogDetailProfileFolders) {
    base::setEnv("LOCALAPPDATA", "C:\\Users\\Ana\\AppData\\Local");
    base::setEnv("USERPROFILE", "C:\\Users\\Ana");
    base::Error err = base::Error::make(
        "leer c:\\users\\ana\\appdata\\local\\Vuro\\device.json y C:\\Users\\Ana\\Desktop\\x y D:\\juego\\a");
    EXPECT_EQ(logDetail(err, "D:\\juego"), "\"leer <perfil>\\Vuro\\device.json y <perfil>\\Desktop\\x y <paquete>\\a\"");
}

TEST_F(ProfileEnv, LogDetailCollapsesWhiteSpace) {
    base::Error err = base::Error::make("  uno\n\tdos \r\n tres  ");
    EXPECT_EQ(logDetail(err, ""), "\"uno dos tres\"");
    EXPECT_EQ(logDetail(base::Error::make("dice \"hola\""), ""), "\"dice \"hola\"\"");  // inner quotes stay
}

TEST_F(ProfileEnv, LogDetailBound) {
    std::string t400(400, 'a');
    EXPECT_EQ(logDetail(base::Error::make(t400), ""), "\"" + t400 + "\"");
    EXPECT_EQ(logDetail(base::Error::make(t400 + "b"), ""), "\"" + t400 + "...\"");
    // code points, not bytes
    std::string n400;
    for (int i = 0; i < 400; ++i) n400 += "\xC3\xB1";
    EXPECT_EQ(logDetail(base::Error::make(n400), ""), "\"" + n400 + "\"");
    EXPECT_EQ(logDetail(base::Error::make(n400 + "x"), ""), "\"" + n400 + "...\"");
}

}  // namespace
}  // namespace launcher

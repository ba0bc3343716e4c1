#include "launcher/game/game_config.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/entry/config.h"
#include "orvelplan/catalog/crypto.h"

namespace launcher {

const base::Error errIniBadIP = base::Error::make("IPv4 invalida");
const base::Error errIniURLs = base::Error::make("config.ini requiere una sola URL1 y URL2 en [url]");

namespace {

constexpr std::string_view kUISettingsName = "UISetting.dat";
constexpr std::string_view kVC80Prefix = "x86_microsoft.vc80.crt_";
constexpr std::string_view kVC80Version = "_8.0.50727.";
constexpr long long kVC80MinBuild = 6194;  // the pair counts only above this build

std::string_view lineEnd(std::string_view line) {
    if (base::endsWith(line, "\r\n")) return "\r\n";
    if (base::endsWith(line, "\n")) return "\n";
    return "";
}

// A new file in root holding bytes, flushed before it is closed. A file this
// call created but could not fill is removed again, so a short copy never
// stands in for the real one.
base::Error writeNewFile(const orvelplan::RootedDir& root, std::string_view name, std::string_view bytes) {
    auto f = root.createNew(name, 0600);
    if (!f) return f.error();
    base::Error err = f->writeAll(bytes);
    if (!err) err = f->flush();
    base::Error closed = f->close();
    if (!err) err = closed;
    if (err) (void)root.removeFile(name);
    return err;
}

// A name directly inside the root: the launcher only ever moves its own
// files within one folder.
base::Error singleName(std::string_view name) {
    auto comps = orvelplan::relativeComponents(name);
    if (!comps) return comps.error();
    if (comps->size() != 1) return base::errorf("move %s: %w", name, base::errInvalid);
    return base::Error();
}

// The folder holding path, opened as a rooted handle, and the file's own name.
base::Result<std::pair<orvelplan::RootedDir, std::string>> openParent(const base::Path& path) {
    base::Path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    auto root = orvelplan::RootedDir::open(folder);
    if (!root) return base::fail(root.error());
    return std::pair{std::move(*root), base::pathText(path.filename())};
}

}  // namespace

// ---- quorin/config.ini ----

base::Result<std::string> patchINI(std::string_view content, std::string_view ip) {
    if (!ipv4(ip)) return base::fail(errIniBadIP);
    std::string out;
    out.reserve(content.size() + 64);
    std::string section;
    int url1 = 0;
    int url2 = 0;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t nl = content.find('\n', pos);
        std::size_t next = nl == std::string_view::npos ? content.size() : nl + 1;
        std::string_view line = content.substr(pos, next - pos);
        pos = next;

        std::string_view trimmed = base::trimSpace(line);
        if (base::startsWith(trimmed, "[") && base::endsWith(trimmed, "]") && trimmed.size() >= 2) {
            section = base::asciiLower(trimmed.substr(1, trimmed.size() - 2));
            out += line;
            continue;
        }
        std::size_t eq = trimmed.find('=');
        std::string key =
            eq == std::string_view::npos ? std::string() : base::asciiLower(base::trimSpace(trimmed.substr(0, eq)));
        if (eq == std::string_view::npos || section != "url" || (key != "url1" && key != "url2")) {
            out += line;
            continue;
        }
        (key == "url1" ? url1 : url2)++;
        // The untrimmed text before "=" keeps the key's letter case and indentation.
        out += line.substr(0, line.find('='));
        out += "=http://";
        out += ip;
        out += key == "url1" ? "/lls/pryx/real/" : "/game09/lls/pryx/real/";
        out += lineEnd(line);
    }
    if (url1 != 1 || url2 != 1) return base::fail(errIniURLs);
    return out;
}

base::Error ensureINI(const base::Path& path, std::string_view ip) {
    auto parent = openParent(path);
    if (!parent) return parent.error();
    const orvelplan::RootedDir& root = parent->first;
    const std::string& name = parent->second;

    auto file = root.openRead(name);
    if (!file) return file.error();
    auto content = file->readUpTo(std::numeric_limits<std::size_t>::max());
    base::Error closed = file->close();
    if (!content) return content.error();
    if (closed) return closed;
    auto patched = patchINI(*content, ip);
    if (!patched) return patched.error();

    // The copy as first found is made once and never touched again.
    if (base::Error err = writeNewFile(root, name + ".orig", *content); err && !err.is(base::errExists)) return err;

    if (*patched == *content) {
        base::logf("Pryx config.ini ya coincide; .orig conservado");
        return base::Error();
    }

    // A leftover temporary file from an interrupted run is not ours to remove:
    // its creation fails and so does this call, until somebody removes it.
    const std::string tmp = name + ".launcher-tmp";
    auto out = root.createNew(tmp, 0600);
    if (!out) return out.error();
    base::Error err = out->writeAll(*patched);
    if (!err) err = out->flush();
    closed = out->close();
    if (!err) err = closed;
    if (!err) err = root.rename(tmp, name);
    if (err) {
        (void)root.removeFile(tmp);
        return err;
    }
    base::logf("Pryx URL1/URL2 actualizadas; original conservado");
    return base::Error();
}

// ---- Windows prerequisites ----

prerequisiteError prerequisiteError::fromMissing(std::vector<std::string> missing) {
    prerequisiteError out;
    for (const std::string& m : missing) {
        if (base::startsWith(m, "Visual C++ 2005")) out.vc80 = true;
        if (base::startsWith(m, "DirectX June 2010")) out.directx = true;
    }
    out.missing = std::move(missing);
    return out;
}

base::Error prerequisiteError::error() const {
    std::string text;
    for (const std::string& m : missing) {
        if (!text.empty()) text += "\r\n";
        text += m;
    }
    std::vector<base::Error> causes{base::errMissingPrerequisites};
    if (vc80) causes.push_back(base::errVC80RuntimeMissing);
    if (directx) causes.push_back(base::errDirectXMissing);
    return base::Error::wrapping(std::move(text), std::move(causes));
}

std::vector<std::string> prerequisites(const systemFiles& sys) {
    std::string rootText = sys.systemRoot();
    if (rootText.empty()) return {"SystemRoot ausente; Windows x64 requerido"};
    const base::Path root = base::pathFromText(rootText);

    const base::Path sxs = root / "WinSxS";
    std::vector<std::string> names = sys.subfolders(sxs, kVC80Prefix);
    std::sort(names.begin(), names.end());
    bool vc80 = false;
    for (const std::string& name : names) {
        std::string lower = base::asciiLower(name);
        if (!base::startsWith(lower, kVC80Prefix)) continue;
        std::size_t at = lower.find(kVC80Version);
        if (at == std::string::npos) continue;
        std::string_view rest = std::string_view(lower).substr(at + kVC80Version.size());
        std::optional<long long> build = base::parseInt64(rest.substr(0, rest.find('_')));
        if (!build || *build <= kVC80MinBuild) continue;
        const base::Path dir = sxs / base::pathFromText(name);
        if (sys.fileExists(dir / "msvcr80.dll") && sys.fileExists(dir / "msvcp80.dll")) {
            vc80 = true;
            break;
        }
    }
    base::logf(
        "prerrequisito VC80 x86 par DLL presente=%t (no requerido: solo lo importa kzv.dll, que el juego no cargo en "
        "dx-01)",
        vc80);

    int present = 0;
    for (int n = 24; n <= 43; ++n) {
        if (sys.fileExists(root / "SysWOW64" / base::format("d3dx9_%d.dll", n))) ++present;
    }
    base::logf(
        "prerrequisito DirectX June 2010 d3dx9_24..43 en SysWOW64 presentes=%d/20 (no requerido: el juego trae "
        "d3dx9_31.dll)",
        present);
    return {};
}

// ---- UISetting.dat ----

base::Error writeUISettings(const base::Path& root, const moveNoReplaceFunc& move) {
    auto dir = orvelplan::RootedDir::open(root);
    if (!dir) return dir.error();
    auto existing = dir->info(kUISettingsName);
    if (!existing) return existing.error();
    if (*existing) return base::Error();

    auto suffix = orvelplan::randomHex(8);
    if (!suffix) return suffix.error();
    const std::string tmp = ".uisetting-" + *suffix;
    const std::string_view record(reinterpret_cast<const char*>(kDefaultUISettings.data()), kDefaultUISettings.size());
    if (base::Error err = writeNewFile(*dir, tmp, record)) return err;

    base::Error err = move(*dir, tmp, kUISettingsName);
    if (!err) {
        base::logf("UISetting.dat: configuracion en ventana sembrada");
        return base::Error();
    }
    (void)dir->removeFile(tmp);
    // Somebody else made it in the meantime: theirs stays.
    if (err.is(base::errExists)) return base::Error();
    return err;
}

void seedUISettings(const base::Path& root, const moveNoReplaceFunc& move) {
    if (base::Error err = writeUISettings(root, move)) {
        base::logf("UISetting.dat: no se pudo sembrar la configuracion en ventana: %v", err);
    }
}

// ---- Host operations ----

base::Error moveNoReplace(const orvelplan::RootedDir& root, std::string_view from, std::string_view to) {
    if (base::Error err = singleName(from)) return err;
    if (base::Error err = singleName(to)) return err;
    if (!root.isOpen()) return base::errorf("move %s: %w", from, base::errInvalid);
    return root.moveNoReplace(from, to);
}

base::Error writeUISettings(const base::Path& root) {
    return writeUISettings(root, moveNoReplace);
}

void seedUISettings(const base::Path& root) {
    seedUISettings(root, moveNoReplace);
}

}  // namespace launcher

#include "orvelplan/store/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "base/text.h"

namespace orvelplan {
namespace {

struct Case {
    std::string path;
    bool want;
};

void expectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(SafePath(c.path), c.want) << base::quote(c.path);
}

TEST(SafePath, RootFiles) {
    expectCases({
        {"orvel.ini", true},
        {"ORVEL.INI", true},
        {"Vuro.exe", true},
        {"VuroGame.exe", true},
        {"qxmods.dll", true},
        {"kzv.dll", true},
        {"d3dx9_31.dll", true},
        {"unknown.dll", false},
        {"orvel.ini.bak", false},
        {"UISetting.dat", false},
        {"uisetting.dat", false},
        {"launcher.log", false},
        {"quorin", false},  // a folder name alone is not a root file
        {"Sarovinta.exe", false},
        {"Sarovinta.ico", false},
    });
}

TEST(SafePath, Directories) {
    expectCases({
        {"quorin/config.ini", true},
        {"Quorin/config.ini", true},
        {"quorin/update.u", true},
        {"quorin/sub/deeper/file.bin", true},
        {"elsewhere/config.ini", false},
        {"quorin.dat/x", false},
        {"quorin/TQEN/x.dat", false},
        {"quorin/tqen", false},
        {"quorin/Kembrol/a", false},
        {"QUORIN/KEMBROL/a", false},
        {"quorin/kembrol", false},
        {"quorin/tqen.dat", true},  // a file, not the protected folder
        {"quorin/x/tqen/a", true},  // protected only directly under quorin
        {"data/tqen/a", true},
    });
}

TEST(SafePath, EscapesAndDots) {
    expectCases({
        {"quorin/a%20b.png", false},
        {"quorin/a%2fb.png", false},
        {"quorin/a%2Fb.png", false},
        {"quorin/%41", false},
        {"quorin/100%.png", true},
        {"quorin/a%zz.png", true},
        {"quorin/a%2", true},
        {"quorin/a%..b", false},
        {"quorin/a..b.png", true},
        {"quorin/..", false},
        {"quorin/.", false},
        {"../quorin/a", false},
    });
}

TEST(SafePath, DeviceNames) {
    expectCases({
        {"quorin/con.txt", false},
        {"quorin/Nul .dat", false},
        {"quorin/COM3.bin", false},
        {"quorin/lpt9", false},
        {"quorin/prn", false},
        {"quorin/AUX.tar.gz", false},
        {"quorin/com1", false},
        {"quorin/LPT1.x", false},
        {"quorin/con  .txt", false},
        {"con/a", false},
        {"quorin/com0.bin", true},
        {"quorin/lpt0.bin", true},
        {"quorin/com10.bin", true},
        {"quorin/console.txt", true},
        {"quorin/auxiliary.txt", true},
        {"quorin/a.con", true},
        {"quorin/comx.bin", true},
        {"quorin/nul_x", true},
    });
    for (std::string dev : {"com", "lpt"}) {
        for (char d = '1'; d <= '9'; ++d) {
            EXPECT_FALSE(SafePath("quorin/" + dev + d + ".dat")) << dev << d;
        }
    }
}

TEST(SafePath, ReservedNamesAndSuffixes) {
    const std::vector<std::string> names = {
        ".git",   ".local",          ".update",      "logs",          "log",          "dump",      "screenshots",
        "tavesh", "identity.sqlite", "account.json", ".release.json", "launcher.log", "qxmods.log"};
    ASSERT_EQ(names.size(), 13u);
    for (const auto& name : names) {
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        EXPECT_FALSE(SafePath("quorin/" + name)) << name;
        EXPECT_FALSE(SafePath("quorin/" + upper)) << upper;
        EXPECT_FALSE(SafePath("quorin/" + name + "/x.dat")) << name;
        EXPECT_FALSE(SafePath(name + "/x.dat")) << name;
        EXPECT_FALSE(SafePath(name)) << name;
        // Only the whole component is reserved.
        EXPECT_TRUE(SafePath("quorin/x" + name + "x")) << name;
    }
    for (std::string suffix : {".dpapi", ".pem", ".sqlite"}) {
        EXPECT_FALSE(SafePath("quorin/key" + suffix)) << suffix;
        EXPECT_FALSE(SafePath("quorin/dir" + suffix + "/a")) << suffix;
        EXPECT_TRUE(SafePath("quorin/key" + suffix + ".bak")) << suffix;
    }
    expectCases({
        {"quorin/logs/x.txt", false},
        {"quorin/.update", false},
        {"quorin/key.PEM", false},
        {"quorin/db.sqlite", false},
        {"quorin/screenshots", false},
        {"quorin/logs.txt", true},
        {".update/x", false},
    });
}

TEST(SafePath, ComponentShape) {
    expectCases({
        {"quorin/a/", false},
        {"quorin//a", false},
        {"./quorin/a", false},
        {"quorin/a.", false},
        {"/quorin/a", false},
        {"quorin/ a.png", false},
        {"quorin/a.png ", false},
        {"quorin/a /b", false},
        {" quorin/a", false},
        {"quorin/a b.png", true},
        {"quorin/a#b.png", false},
        {"quorin/a,b.png", false},
        {"quorin\\a.png", false},
        {"quorin/a:b", false},
        {"quorin/a~1.png", false},
        {"quorin/a*.png", false},
        {"quorin/a\tb", false},
        {std::string("quorin/a\0b", 10), false},
        {"quorin/A-Z_0.9 +!%()&[]-.x", true},
        {"", false},
        {"/", false},
    });
}

TEST(SafePath, Length) {
    std::string name(kMaxSafePathBytes - std::string("quorin/.dat").size(), 'a');
    std::string at = "quorin/" + name + ".dat";
    ASSERT_EQ(at.size(), 220u);
    EXPECT_TRUE(SafePath(at));
    EXPECT_FALSE(SafePath("quorin/" + name + "a.dat"));  // 221 bytes

    std::string nested = "data/a/b/c/" + std::string(220 - 15, 'x') + ".bin";
    ASSERT_EQ(nested.size(), 220u);
    EXPECT_TRUE(SafePath(nested));
    EXPECT_FALSE(SafePath(nested + "z"));
}

// s with every ASCII letter upper-cased.
std::string upperAscii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Swaps the case of the first Latin-1 letter (U+00C0..U+00FE outside the two
// signs U+00D7 and U+00F7); "" when there is none.
std::string swapLatin1Case(const std::string& s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        auto b0 = static_cast<unsigned char>(s[i]);
        auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 != 0xC3) continue;
        char32_t cp = 0xC0 + (b1 & 0x3F);
        if (cp == 0xD7 || cp == 0xF7 || cp == 0xDF || cp == 0xFF) continue;
        std::string out = s;
        out[i + 1] = static_cast<char>(b1 ^ 0x20);
        return out;
    }
    return "";
}

TEST(SafePath, UnicodePaths) {
    const auto& policy = pathPolicy();
    ASSERT_EQ(policy.unicodePaths.size(), 7u);
    int swapped = 0;
    for (const auto& u : policy.unicodePaths) {
        EXPECT_TRUE(SafePath(u)) << base::quote(u);
        EXPECT_FALSE(SafePath(upperAscii(u))) << base::quote(u);
        auto other = swapLatin1Case(u);
        if (!other.empty()) {
            ++swapped;
            EXPECT_FALSE(SafePath(other)) << base::quote(other);
        }
        EXPECT_FALSE(SafePath(u + "x")) << base::quote(u);
        EXPECT_FALSE(SafePath("quorin/" + u)) << base::quote(u);
    }
    EXPECT_GT(swapped, 0);  // the case swap above was exercised
    expectCases({
        {"music/\xC3\xA9.ogg", false},       // valid UTF-8, not listed
        {"quorin/\xC3\xA9.png", false},      // valid UTF-8, not listed
        {"quorin/\xFF.png", false},          // invalid byte
        {"quorin/\xC3", false},              // truncated sequence
        {"quorin/\xC0\xAF.png", false},      // overlong '/'
        {"quorin/\xED\xA0\x80.png", false},  // surrogate
        {"quorin/\xC2\x80.png", false},      // C1 control, not listed
    });
}

TEST(SafePath, UnicodeFoldersStillTakeAsciiNames) {
    for (const auto& u : pathPolicy().unicodePaths) {
        auto cut = u.substr(0, u.rfind('/') + 1);
        EXPECT_TRUE(SafePath(cut + "ascii.ogg")) << base::quote(cut);
        EXPECT_FALSE(SafePath(cut)) << base::quote(cut);
    }
}

// Straightforward reading of the rules, with regular expressions, to compare
// the hand-written checks against.
bool referenceSafePath(const std::string& path) {
    static const std::regex componentChars(R"(^[A-Za-z0-9_. +!%()&\[\]-]+$)");
    static const std::regex escape("%[0-9a-f]{2}", std::regex::icase);
    const auto& policy = pathPolicy();
    if (!base::validUtf8(path) || path.empty() || path.size() > 220) return false;
    bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii &&
        std::find(policy.unicodePaths.begin(), policy.unicodePaths.end(), path) == policy.unicodePaths.end()) {
        return false;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto end = path.find('/', start);
        parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (parts.size() >= 2 && base::asciiLower(parts[0]) == "quorin" &&
        (base::asciiLower(parts[1]) == "tqen" || base::asciiLower(parts[1]) == "kembrol")) {
        return false;
    }
    const std::vector<std::string> reserved = {
        ".git",   ".local",          ".update",      "logs",          "log",          "dump",      "screenshots",
        "tavesh", "identity.sqlite", "account.json", ".release.json", "launcher.log", "qxmods.log"};
    for (const auto& c : parts) {
        if (c.empty() || c == "." || c == ".." || c.find("%..") != std::string::npos) return false;
        if (c.front() == ' ' || c.back() == '.' || c.back() == ' ') return false;
        if (std::regex_search(c, escape)) return false;
        if (ascii && !std::regex_match(c, componentChars)) return false;
        auto lower = base::asciiLower(c);
        auto stem = lower.substr(0, lower.find('.'));
        while (!stem.empty() && stem.back() == ' ') stem.pop_back();
        if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
        if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
            stem[3] <= '9') {
            return false;
        }
        if (std::find(reserved.begin(), reserved.end(), lower) != reserved.end()) return false;
        if (lower.ends_with(".dpapi") || lower.ends_with(".pem") || lower.ends_with(".sqlite")) return false;
    }
    const auto& rows = parts.size() == 1 ? policy.rootFiles : policy.directories;
    return std::find(rows.begin(), rows.end(), base::asciiLower(parts[0])) != rows.end();
}

TEST(SafePath, AgreesWithReferenceOnRandomPaths) {
    // Pieces chosen to hit every rule, glued at random.
    const std::vector<std::string> pieces = {
        "quorin",    "QUORIN",  "data",     "music", "tqen", "Kembrol", "/",           "/",       "/",       ".",
        "..",        " ",       "%",        "%2",    "%4a",  "%zz",     "%..",         "con",     "Com7",    "lpt0",
        "nul",       "aux ",    ".txt",     ".pem",  "logs", "log",     "a",           "B",       "9",       "_",
        "-",         "#",       ",",        "(",     "]",    "&",       "!",           "+",       "\\",      "vuro.exe",
        "orvel.ini", ".update", "\xC3\xA9", "\xFF",  "~",    ":",       "screenshots", ".sqlite", "x.SQLITE"};
    std::mt19937 rng(20240607);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(1, 8);
    const std::vector<std::string> prefixes = {"", "", "", "quorin/", "Data/", "music/", "quorin/tqen"};
    std::uniform_int_distribution<std::size_t> pickPrefix(0, prefixes.size() - 1);
    int managed = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string path = prefixes[pickPrefix(rng)];
        for (int n = count(rng); n > 0; --n) path += pieces[pick(rng)];
        bool want = referenceSafePath(path);
        managed += want;
        ASSERT_EQ(SafePath(path), want) << base::quote(path);
    }
    EXPECT_GT(managed, 1000);  // the sample reaches the accepting branch too
    for (const auto& u : pathPolicy().unicodePaths) EXPECT_TRUE(referenceSafePath(u));
}

TEST(PathPolicyDocument, Bytes) {
    std::string_view doc = embeddedPathPolicy();
    ASSERT_FALSE(doc.empty());
    ASSERT_TRUE(base::validUtf8(doc));
    ASSERT_TRUE(doc.ends_with("\r\n"));
    int depth = 0;
    std::size_t start = 0;
    while (start < doc.size()) {
        auto end = doc.find('\n', start);
        ASSERT_NE(end, std::string_view::npos);
        ASSERT_GT(end, start) << "empty line at byte " << start;
        ASSERT_EQ(doc[end - 1], '\r') << "bare LF at byte " << end;
        std::string_view line = doc.substr(start, end - 1 - start);
        EXPECT_EQ(line.find('\r'), std::string_view::npos) << line;
        std::size_t indent = line.find_first_not_of(' ');
        ASSERT_NE(indent, std::string_view::npos) << "blank line at byte " << start;
        char first = line[indent];
        char last = line.back();
        int lineDepth = (first == '}' || first == ']') ? depth - 1 : depth;
        EXPECT_EQ(indent, static_cast<std::size_t>(2 * lineDepth)) << line;
        if (first == '}' || first == ']') --depth;
        if (last == '{' || last == '[') ++depth;
        start = end + 1;
    }
    EXPECT_EQ(depth, 0);
}

TEST(PathPolicyDocument, MembersInOrder) {
    std::string_view text = embeddedPathPolicy();
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    ASSERT_FALSE(doc.HasParseError());
    ASSERT_TRUE(doc.IsObject());
    std::vector<std::string> names;
    for (const auto& m : doc.GetObject()) names.emplace_back(m.name.GetString());
    EXPECT_EQ(names, (std::vector<std::string>{"schema", "root_files", "retired_root_files", "retired_through_sequence",
                                               "directories", "unicode_paths"}));
    EXPECT_TRUE(doc["schema"].IsInt());
    EXPECT_TRUE(doc["retired_through_sequence"].IsInt64());
}

bool contains(const std::vector<std::string>& rows, std::string_view s) {
    return std::find(rows.begin(), rows.end(), s) != rows.end();
}

TEST(PathPolicyDocument, Rows) {
    const auto& p = pathPolicy();
    EXPECT_EQ(p.schema, 1);
    EXPECT_EQ(p.rootFiles.size(), 37u);
    EXPECT_EQ(p.retiredRootFiles.size(), 2u);
    EXPECT_EQ(p.retiredThroughSequence, 26);
    EXPECT_EQ(p.directories.size(), 5u);
    EXPECT_EQ(p.unicodePaths.size(), 7u);

    for (auto name : {"orvel.ini", "vuro.exe", "vurogame.exe", "qxmods.dll", "kzv.dll", "d3dx9_31.dll"}) {
        EXPECT_TRUE(contains(p.rootFiles, name)) << name;
    }
    for (auto name : {"uisetting.dat", "launcher.log", "qxmods.log", "sarovinta.exe"}) {
        EXPECT_FALSE(contains(p.rootFiles, name)) << name;
    }
    EXPECT_TRUE(contains(p.directories, "quorin"));

    auto sortedUnique = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return std::adjacent_find(v.begin(), v.end()) == v.end();
    };
    EXPECT_TRUE(sortedUnique(p.rootFiles));
    EXPECT_TRUE(sortedUnique(p.directories));
    EXPECT_TRUE(sortedUnique(p.unicodePaths));

    for (const auto& f : p.rootFiles) {
        EXPECT_EQ(f, base::asciiLower(f)) << f;
        EXPECT_TRUE(SafePath(f)) << f;
        EXPECT_EQ(f.find('/'), std::string::npos) << f;
    }
    for (const auto& d : p.directories) {
        EXPECT_EQ(d, base::asciiLower(d)) << d;
        EXPECT_TRUE(SafePath(d + "/x.dat")) << d;
    }
    for (const auto& f : p.retiredRootFiles) {
        EXPECT_FALSE(SafePath(f)) << f;
        EXPECT_NE(f, base::asciiLower(f)) << "retired names keep their mixed case: " << f;
    }
}

// The bytes of a name whose characters are all below U+0100; nullopt when a
// character is above.
std::optional<std::string> latin1Bytes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        char32_t cp = base::decodeUtf8(s, i, len);
        if (cp > 0xFF) return std::nullopt;
        out += static_cast<char>(cp);
        i += len;
    }
    return out;
}

TEST(PathPolicyDocument, UnicodePathsAreCodePageNames) {
    const auto& p = pathPolicy();
    for (const auto& u : p.unicodePaths) {
        ASSERT_TRUE(base::validUtf8(u)) << base::quote(u);
        auto slash = u.find('/');
        ASSERT_NE(slash, std::string::npos) << base::quote(u);
        EXPECT_TRUE(contains(p.directories, u.substr(0, slash))) << base::quote(u);
        EXPECT_TRUE(std::any_of(u.begin(), u.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            << base::quote(u);
        auto bytes = latin1Bytes(u);
        ASSERT_TRUE(bytes) << "character above U+00FF in " << base::quote(u);
        // Read as CP949: every byte from 0x81 leads a pair whose second byte is
        // a letter or 0x81..0xFE.
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            auto b = static_cast<unsigned char>((*bytes)[i]);
            if (b < 0x80) continue;
            ASSERT_TRUE(b >= 0x81 && b <= 0xFE) << base::quote(u) << " byte " << i;
            ASSERT_LT(i + 1, bytes->size()) << base::quote(u);
            auto t = static_cast<unsigned char>((*bytes)[++i]);
            bool trail = (t >= 0x41 && t <= 0x5A) || (t >= 0x61 && t <= 0x7A) || (t >= 0x81 && t <= 0xFE);
            EXPECT_TRUE(trail) << base::quote(u) << " byte " << i;
        }
        // Windows also reserves COM and LPT followed by a superscript 1, 2 or 3,
        // which the digit rule does not see; no listed name may use them.
        for (auto sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {
            for (auto dev : {"com", "lpt"}) {
                EXPECT_EQ(base::asciiLower(u).find(std::string("/") + dev + sup), std::string::npos) << base::quote(u);
            }
        }
    }
}

TEST(RetiredRootFiles, Accessors) {
    EXPECT_EQ(retiredRootFiles(), pathPolicy().retiredRootFiles);
    EXPECT_EQ(retiredThroughSequence(), 26);
    const auto& retired = retiredRootFiles();
    ASSERT_EQ(retired.size(), 2u);
    for (const auto& f : retired) {
        EXPECT_TRUE(retiredRootFile(f, 1)) << f;
        EXPECT_TRUE(retiredRootFile(f, 26)) << f;
        EXPECT_FALSE(retiredRootFile(f, 27)) << f;
        EXPECT_FALSE(retiredRootFile(base::asciiLower(f), 1)) << f;
        EXPECT_FALSE(retiredRootFile(upperAscii(f), 1)) << f;
        EXPECT_FALSE(retiredRootFile("quorin/" + f, 1)) << f;
    }
    EXPECT_FALSE(retiredRootFile("vuro.exe", 1));
    EXPECT_FALSE(retiredRootFile("", 1));
}

TEST(PathPolicyDecode, EmbeddedDocument) {
    auto p = decodePathPolicy(embeddedPathPolicy());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rootFiles, pathPolicy().rootFiles);
    EXPECT_EQ(p->unicodePaths, pathPolicy().unicodePaths);
}

TEST(PathPolicyDecode, BrokenDocuments) {
    const std::vector<std::string> broken = {
        "",
        "{",
        "[]",
        "1",
        "{\"schema\": 1} x",
        "{\"schema\": \"1\"}",
        "{\"schema\": 1.5}",
        "{\"schema\": 1, \"root_files\": \"vuro.exe\"}",
        "{\"schema\": 1, \"root_files\": [1]}",
        "{\"schema\": 1, \"retired_through_sequence\": \"26\"}",
        "{\"schema\": 1, \"directories\": {}}",
        "{\"schema\": 1, \"unicode_paths\": [null]}",
    };
    for (const auto& text : broken) EXPECT_FALSE(decodePathPolicy(text)) << text;

    auto other = decodePathPolicy("{\"schema\": 2, \"directories\": [\"quorin\"], \"extra\": true}");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->schema, 2);
    EXPECT_EQ(other->directories, std::vector<std::string>{"quorin"});
}

TEST(PathPolicyDecodeDeathTest, BrokenDocumentStopsTheProcess) {
    EXPECT_EQ(requirePathPolicy("{\"schema\": 1}").schema, 1);
    for (std::string text : {"", "{\"schema\": 1", "{\"schema\": 2}", "{\"root_files\": []}", "{\"schema\": true}"}) {
        EXPECT_EXIT((void)requirePathPolicy(text), ::testing::ExitedWithCode(2), "invalid embedded path policy")
            << text;
    }
}

}  // namespace
}  // namespace orvelplan

// The game folder checks before a start: the Pryx config.ini rewrite, the
// prerequisite probes over a fake system folder, the prerequisite error and
// the UISetting.dat seed. Runs natively and under Wine.
#include "launcher/game/game_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "tests/launcher/log_capture.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using logtest::MemorySink;

class Logged : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<MemorySink>();
        base::logger().setSink(sink_);
    }
    void TearDown() override { base::logger().setSink(nullptr); }
    std::shared_ptr<MemorySink> sink_;
};

// ---- patchINI ----

TEST(PatchINI, Cases) {
    const std::string u1 = "http://10.1.2.3/lls/pryx/real/";
    const std::string u2 = "http://10.1.2.3/game09/lls/pryx/real/";
    struct Case {
        const char* what;
        std::string in;
        std::string out;  // empty: refused with errIniURLs
    };
    const Case cases[] = {
        {"plain", "[url]\nurl1=http://old/a\nurl2=http://old/b\n", "[url]\nurl1=" + u1 + "\nurl2=" + u2 + "\n"},
        {"capitals keep their case", "[URL]\nURL1=x\nUrl2=y\n", "[URL]\nURL1=" + u1 + "\nUrl2=" + u2 + "\n"},
        {"indentation and blanks before = stay", "[url]\n  url2 = x\nurl1=y\n",
         "[url]\n  url2 =" + u2 + "\nurl1=" + u1 + "\n"},
        {"CR LF kept, last line without end", "[url]\r\nurl1=a\r\nurl2=b", "[url]\r\nurl1=" + u1 + "\r\nurl2=" + u2},
        {"lone CR at the very end is not a line end", "[url]\nurl1=a\nurl2=b\r", "[url]\nurl1=" + u1 + "\nurl2=" + u2},
        {"value with another =", "[url]\nurl1=a=b\nurl2=c\n", "[url]\nurl1=" + u1 + "\nurl2=" + u2 + "\n"},
        {"other keys and sections stay byte for byte",
         "; top\n[game]\nurl1=keep\n[url]\nurl3 = keep \r\nurl1=a\n\n[Url]\t\nurl2=b\n[x]\nurl2=keep",
         "; top\n[game]\nurl1=keep\n[url]\nurl3 = keep \r\nurl1=" + u1 + "\n\n[Url]\t\nurl2=" + u2 +
             "\n[x]\nurl2=keep"},
        {"indented header", "  [url]  \r\nurl1=a\r\nurl2=b\r\n", "  [url]  \r\nurl1=" + u1 + "\r\nurl2=" + u2 + "\r\n"},
        {"already patched stays the same", "[url]\nurl1=" + u1 + "\nurl2=" + u2 + "\n",
         "[url]\nurl1=" + u1 + "\nurl2=" + u2 + "\n"},
        {"url1 twice", "[url]\nurl1=a\nurl1=b\nurl2=c\n", ""},
        {"url1 twice across two url sections", "[url]\nurl1=a\nurl2=c\n[URL]\nURL1=b\n", ""},
        {"url2 only outside url", "[url]\nurl1=a\n[other]\nurl2=b\n", ""},
        {"url2 before any section", "url2=b\n[url]\nurl1=a\n", ""},
        {"no url2", "[url]\nurl1=a\n", ""},
        {"key without =", "[url]\nurl1\nurl2=b\n", ""},
        {"blank inside the header name", "[ url ]\nurl1=a\nurl2=b\n", ""},
        {"blank inside the key", "[url]\nurl 1=a\nurl2=b\n", ""},
        {"commented key", "[url]\n;url1=a\nurl2=b\n", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = patchINI(c.in, "10.1.2.3");
        if (c.out.empty()) {
            ASSERT_FALSE(r) << *r;
            EXPECT_TRUE(r.error().sameAs(errIniURLs));
            EXPECT_EQ(r.error().text(), "config.ini requiere una sola URL1 y URL2 en [url]");
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.out);
        }
    }
}

TEST(PatchINI, AddressMustBeIPv4) {
    const std::string good = "[url]\nurl1=a\nurl2=b\n";
    for (const char* ip : {"", "1.2.3", "127.0.0.01", "256.1.1.1", "10.0.0.1:80", "example.org", " 10.0.0.1"}) {
        SCOPED_TRACE(ip);
        auto r = patchINI(good, ip);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().sameAs(errIniBadIP));
        EXPECT_EQ(r.error().text(), "IPv4 invalida");
    }
    // Checked before the content: a bad address wins over bad content.
    auto both = patchINI("", "nope");
    ASSERT_FALSE(both);
    EXPECT_TRUE(both.error().sameAs(errIniBadIP));
}

// ---- ensureINI ----

class EnsureINI : public Logged {
protected:
    void SetUp() override {
        Logged::SetUp();
        dir_.put("quorin/config.ini", original_);
    }
    fs::path path() const { return dir_.path() / "quorin" / "config.ini"; }
    bool exists(const std::string& rel) const { return fs::exists(dir_.path() / fs::path(rel)); }

    testsupport::TempDir dir_{"vuro-ensureini"};
    const std::string original_ = "[game]\r\nname=x\r\n[url]\r\nURL1=http://old/1\r\nurl2=http://old/2";
};

TEST_F(EnsureINI, RewritesOnceAndKeepsTheFirstOriginal) {
    ASSERT_FALSE(ensureINI(path(), "10.0.0.7"));
    EXPECT_EQ(dir_.get("quorin/config.ini"), *patchINI(original_, "10.0.0.7"));
    EXPECT_EQ(dir_.get("quorin/config.ini.orig"), original_);
    EXPECT_FALSE(exists("quorin/config.ini.launcher-tmp"));
    EXPECT_EQ(sink_->messages(), std::vector<std::string>{"Pryx URL1/URL2 actualizadas; original conservado"});

    // Same address again: nothing changes.
    sink_->clear();
    ASSERT_FALSE(ensureINI(path(), "10.0.0.7"));
    EXPECT_EQ(dir_.get("quorin/config.ini"), *patchINI(original_, "10.0.0.7"));
    EXPECT_EQ(dir_.get("quorin/config.ini.orig"), original_);
    EXPECT_EQ(sink_->messages(), std::vector<std::string>{"Pryx config.ini ya coincide; .orig conservado"});

    // Another address: rewritten again, the copy still holds the file as first found.
    sink_->clear();
    ASSERT_FALSE(ensureINI(path(), "192.168.1.20"));
    EXPECT_EQ(dir_.get("quorin/config.ini"), *patchINI(original_, "192.168.1.20"));
    EXPECT_EQ(dir_.get("quorin/config.ini.orig"), original_);
    EXPECT_EQ(sink_->messages(), std::vector<std::string>{"Pryx URL1/URL2 actualizadas; original conservado"});
}

TEST_F(EnsureINI, MatchingFileIsCopiedButNotRewritten) {
    const std::string patched = *patchINI(original_, "10.0.0.7");
    dir_.put("quorin/config.ini", patched);
    ASSERT_FALSE(ensureINI(path(), "10.0.0.7"));
    EXPECT_EQ(dir_.get("quorin/config.ini"), patched);
    EXPECT_EQ(dir_.get("quorin/config.ini.orig"), patched);
    EXPECT_EQ(sink_->messages(), std::vector<std::string>{"Pryx config.ini ya coincide; .orig conservado"});
}

TEST_F(EnsureINI, ExistingOriginalIsNeverTouched) {
    dir_.put("quorin/config.ini.orig", "older copy");
    ASSERT_FALSE(ensureINI(path(), "10.0.0.7"));
    EXPECT_EQ(dir_.get("quorin/config.ini.orig"), "older copy");
    EXPECT_EQ(dir_.get("quorin/config.ini"), *patchINI(original_, "10.0.0.7"));
}

TEST_F(EnsureINI, LeftoverTemporaryFileBlocksUntilRemoved) {
    dir_.put("quorin/config.ini.launcher-tmp", "interrupted");
    base::Error err = ensureINI(path(), "10.0.0.7");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errExists)) << err.text();
    EXPECT_EQ(dir_.get("quorin/config.ini"), original_);
    EXPECT_EQ(dir_.get("quorin/config.ini.launcher-tmp"), "interrupted");  // not ours to remove
    EXPECT_TRUE(sink_->messages().empty());

    fs::remove(dir_.path() / "quorin" / "config.ini.launcher-tmp");
    ASSERT_FALSE(ensureINI(path(), "10.0.0.7"));
    EXPECT_EQ(dir_.get("quorin/config.ini"), *patchINI(original_, "10.0.0.7"));
}

TEST_F(EnsureINI, RefusalsLeaveEverythingAsItWas) {
    struct Case {
        const char* what;
        std::string content;
        std::string ip;
        const base::Error* want;
    };
    const Case cases[] = {
        {"two url1", "[url]\nurl1=a\nurl1=b\nurl2=c\n", "10.0.0.7", &errIniURLs},
        {"bad address", original_, "10.0.0", &errIniBadIP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir_.put("quorin/config.ini", c.content);
        base::Error err = ensureINI(path(), c.ip);
        EXPECT_TRUE(err.is(*c.want)) << err.text();
        EXPECT_EQ(dir_.get("quorin/config.ini"), c.content);
        EXPECT_FALSE(exists("quorin/config.ini.orig"));
        EXPECT_FALSE(exists("quorin/config.ini.launcher-tmp"));
    }
}

TEST_F(EnsureINI, MissingFileIsNotFound) {
    base::Error err = ensureINI(dir_.path() / "quorin" / "absent.ini", "10.0.0.7");
    EXPECT_TRUE(err.is(base::errNotFound)) << err.text();
    EXPECT_FALSE(exists("quorin/absent.ini.orig"));
}

// ---- prerequisites ----

class FakeSystem : public systemFiles {
public:
    std::string root;
    std::map<fs::path, std::vector<std::string>> folders;  // folder -> names it lists
    std::set<fs::path> files;
    mutable std::vector<fs::path> asked;  // fileExists queries, in order

    std::string systemRoot() const override { return root; }
    std::vector<std::string> subfolders(const base::Path& folder, std::string_view) const override {
        auto it = folders.find(folder);
        return it == folders.end() ? std::vector<std::string>{} : it->second;
    }
    bool fileExists(const base::Path& path) const override {
        asked.push_back(path);
        return files.count(path) != 0;
    }
};

constexpr const char* kVC80Line =
    "prerrequisito VC80 x86 par DLL presente=%t (no requerido: solo lo importa kzv.dll, que el juego no cargo en "
    "dx-01)";
constexpr const char* kDirectXLine =
    "prerrequisito DirectX June 2010 d3dx9_24..43 en SysWOW64 presentes=%d/20 (no requerido: el juego trae "
    "d3dx9_31.dll)";

using Prerequisites = Logged;

TEST_F(Prerequisites, MissingSystemRoot) {
    FakeSystem sys;
    EXPECT_EQ(prerequisites(sys), std::vector<std::string>{"SystemRoot ausente; Windows x64 requerido"});
    EXPECT_TRUE(sink_->messages().empty());
    EXPECT_TRUE(sys.asked.empty());
}

TEST_F(Prerequisites, VC80Probe) {
    const fs::path root = base::pathFromText("winroot");
    const fs::path sxs = root / "WinSxS";
    auto both = [&](FakeSystem& s, const std::string& name) {
        s.files.insert(sxs / name / "msvcr80.dll");
        s.files.insert(sxs / name / "msvcp80.dll");
    };
    const std::string v6195 = "x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d09154e044272b9a";
    const std::string v6194 = "x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6194_none_d09154e044272b9a";
    const std::string v4053 = "x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.4053_none_d08d7da0442a985d";
    const std::string upper = "X86_Microsoft.VC80.CRT_1fc8b3b9a1e18e3b_8.0.50727.6195_None_D09154E044272B9A";
    const std::string noVer = "x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_9.0.30729.6195_none_d09154e044272b9a";
    const std::string notNum = "x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.61x5_none_d09154e044272b9a";
    const std::string noTail = "x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195";
    const std::string other = "x86_microsoft.vc90.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d09154e044272b9a";
    struct Case {
        const char* what;
        std::vector<std::string> listed;
        std::vector<std::string> withBoth;
        std::vector<std::string> onlyRuntime;  // msvcr80.dll only
        bool present;
    };
    const Case cases[] = {
        {"nothing listed", {}, {}, {}, false},
        {"above 6194 with both", {v6195}, {v6195}, {}, true},
        {"6194 is not enough", {v6194}, {v6194}, {}, false},
        {"old build beside a good one", {v4053, v6195}, {v4053, v6195}, {}, true},
        {"one DLL only", {v6195}, {}, {v6195}, false},
        {"folder name in capitals", {upper}, {upper}, {}, true},
        {"another version family", {noVer}, {noVer}, {}, false},
        {"build not a number", {notNum}, {notNum}, {}, false},
        {"build at the end of the name", {noTail}, {noTail}, {}, true},
        {"name without the probed prefix", {other}, {other}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys;
        sys.root = "winroot";
        sys.folders[sxs] = c.listed;
        for (const std::string& n : c.withBoth) both(sys, n);
        for (const std::string& n : c.onlyRuntime) sys.files.insert(sxs / n / "msvcr80.dll");
        sink_->clear();
        EXPECT_TRUE(prerequisites(sys).empty());
        auto msgs = sink_->messages();
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[0], base::format(kVC80Line, c.present));
        EXPECT_EQ(msgs[1], base::format(kDirectXLine, 0));
    }
}

TEST_F(Prerequisites, VC80SearchGoesInNameOrderAndStops) {
    const fs::path sxs = base::pathFromText("winroot") / "WinSxS";
    const std::string first = "x86_microsoft.vc80.crt_aaaa_8.0.50727.6195_none_1";
    const std::string second = "x86_microsoft.vc80.crt_bbbb_8.0.50727.9999_none_2";
    FakeSystem sys;
    sys.root = "winroot";
    sys.folders[sxs] = {second, first};  // listed out of order
    for (const std::string& n : {first, second}) {
        sys.files.insert(sxs / n / "msvcr80.dll");
        sys.files.insert(sxs / n / "msvcp80.dll");
    }
    EXPECT_TRUE(prerequisites(sys).empty());
    std::vector<fs::path> vc80Asked;
    for (const fs::path& p : sys.asked) {
        if (p.parent_path().parent_path() == sxs) vc80Asked.push_back(p);
    }
    EXPECT_EQ(vc80Asked, (std::vector<fs::path>{sxs / first / "msvcr80.dll", sxs / first / "msvcp80.dll"}));
}

TEST_F(Prerequisites, DirectXProbeCountsTwentyFiles) {
    const fs::path wow = base::pathFromText("winroot") / "SysWOW64";
    struct Case {
        const char* what;
        std::vector<int> present;
        int count;
    };
    const Case cases[] = {
        {"none", {}, 0},
        {"all twenty", {24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43}, 20},
        {"outside the range is not counted", {22, 23, 44, 45, 9}, 0},
        {"first and last", {24, 43}, 2},
        {"only the game's own", {31}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys;
        sys.root = "winroot";
        for (int n : c.present) sys.files.insert(wow / base::format("d3dx9_%d.dll", n));
        sink_->clear();
        EXPECT_TRUE(prerequisites(sys).empty());
        auto msgs = sink_->messages();
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[0], base::format(kVC80Line, false));
        EXPECT_EQ(msgs[1], base::format(kDirectXLine, c.count));
    }
}

TEST(PrerequisiteError, FlagsTextAndMarkers) {
    struct Case {
        const char* what;
        std::vector<std::string> missing;
        bool vc80;
        bool directx;
        std::string text;
    };
    const Case cases[] = {
        {"system root",
         {"SystemRoot ausente; Windows x64 requerido"},
         false,
         false,
         "SystemRoot ausente; Windows x64 requerido"},
        {"runtime", {"Visual C++ 2005 SP1 x86"}, true, false, "Visual C++ 2005 SP1 x86"},
        {"directx", {"DirectX June 2010 (d3dx9)"}, false, true, "DirectX June 2010 (d3dx9)"},
        {"both, CR LF between",
         {"Visual C++ 2005 SP1 x86", "DirectX June 2010"},
         true,
         true,
         "Visual C++ 2005 SP1 x86\r\nDirectX June 2010"},
        {"prefix must start the entry",
         {"falta Visual C++ 2005", "sin DirectX June 2010"},
         false,
         false,
         "falta Visual C++ 2005\r\nsin DirectX June 2010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prerequisiteError rec = prerequisiteError::fromMissing(c.missing);
        EXPECT_EQ(rec.missing, c.missing);
        EXPECT_EQ(rec.vc80, c.vc80);
        EXPECT_EQ(rec.directx, c.directx);
        base::Error err = rec.error();
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), c.text);
        EXPECT_TRUE(err.is(base::errMissingPrerequisites));
        EXPECT_EQ(err.is(base::errVC80RuntimeMissing), c.vc80);
        EXPECT_EQ(err.is(base::errDirectXMissing), c.directx);
        // Still recognised when the run wraps it.
        EXPECT_TRUE(base::errorf("prerrequisitos: %w", err).is(base::errMissingPrerequisites));
    }
}

// ---- UISetting.dat ----

// The move as the platform makes it: refused when the target exists.
base::Error testMove(const orvelplan::RootedDir& root, std::string_view from, std::string_view to) {
    auto info = root.info(to);
    if (!info) return info.error();
    if (*info) return base::errorf("move %s: %w", to, base::errExists);
    return root.rename(from, to);
}

class UISettings : public Logged {
protected:
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    testsupport::TempDir dir_{"vuro-uisettings"};
};

std::uint32_t le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

TEST_F(UISettings, WritesTheDefaultRecord) {
    int moves = 0;
    auto move = [&](const orvelplan::RootedDir& root, std::string_view from, std::string_view to) {
        ++moves;
        EXPECT_TRUE(base::startsWith(from, ".uisetting-")) << from;
        EXPECT_EQ(to, "UISetting.dat");
        return testMove(root, from, to);
    };
    ASSERT_FALSE(writeUISettings(dir_.path(), move));
    EXPECT_EQ(moves, 1);
    const std::string got = dir_.get("UISetting.dat");
    ASSERT_EQ(got.size(), 57u);
    EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(kDefaultUISettings.data()), kDefaultUISettings.size()));
    EXPECT_EQ(le32(got, 0), 22u);
    EXPECT_EQ(le32(got, 19), 100u);
    EXPECT_EQ(le32(got, 23), 100u);
    EXPECT_EQ(got.substr(0, 16), std::string("\x16\0\0\0\0\1\1\1\1\1\1\0\0\0\0\1", 16));
    EXPECT_EQ(got.substr(16, 16), std::string("\1\0\1\x64\0\0\0\x64\0\0\0\1\1\0\0\0", 16));
    EXPECT_EQ(got.substr(32), std::string(25, '\0'));
    EXPECT_EQ(names(), std::vector<std::string>{"UISetting.dat"});
    EXPECT_EQ(sink_->messages(), std::vector<std::string>{"UISetting.dat: configuracion en ventana sembrada"});
}

TEST_F(UISettings, ExistingFileIsNeverOverwritten) {
    struct Case {
        const char* what;
        bool folder;
        std::string content;
    };
    const Case cases[] = {{"other content", false, "mine"}, {"empty file", false, ""}, {"a folder", true, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir d("vuro-uisettings-case");
        if (c.folder) {
            fs::create_directories(d.path() / "UISetting.dat");
        } else {
            d.put("UISetting.dat", c.content);
        }
        bool moved = false;
        auto move = [&](const orvelplan::RootedDir& root, std::string_view from, std::string_view to) {
            moved = true;
            return testMove(root, from, to);
        };
        sink_->clear();
        ASSERT_FALSE(writeUISettings(d.path(), move));
        EXPECT_FALSE(moved);
        if (!c.folder) {
            EXPECT_EQ(d.get("UISetting.dat"), c.content);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
        EXPECT_TRUE(sink_->messages().empty());
    }
}

TEST_F(UISettings, TargetAppearingMeanwhileIsKept) {
    auto move = [&](const orvelplan::RootedDir& root, std::string_view from, std::string_view to) {
        dir_.put("UISetting.dat", "theirs");
        return testMove(root, from, to);
    };
    ASSERT_FALSE(writeUISettings(dir_.path(), move));
    EXPECT_EQ(dir_.get("UISetting.dat"), "theirs");
    EXPECT_EQ(names(), std::vector<std::string>{"UISetting.dat"});  // temporary file gone
    EXPECT_TRUE(sink_->messages().empty());
}

TEST_F(UISettings, MoveFailureIsReturnedAndTheTemporaryFileRemoved) {
    const base::Error denied = base::errorf("move: %w", base::errPermission);
    auto move = [&](const orvelplan::RootedDir&, std::string_view, std::string_view) { return denied; };
    base::Error err = writeUISettings(dir_.path(), move);
    EXPECT_TRUE(err.sameAs(denied)) << err.text();
    EXPECT_TRUE(names().empty());

    // The seed only logs it.
    sink_->clear();
    seedUISettings(dir_.path(), move);
    EXPECT_EQ(
        sink_->messages(),
        std::vector<std::string>{"UISetting.dat: no se pudo sembrar la configuracion en ventana: " + denied.text()});
    EXPECT_TRUE(names().empty());
}

TEST_F(UISettings, MissingRootIsReturned) {
    bool moved = false;
    auto move = [&](const orvelplan::RootedDir& root, std::string_view from, std::string_view to) {
        moved = true;
        return testMove(root, from, to);
    };
    base::Error err = writeUISettings(dir_.path() / "absent", move);
    EXPECT_TRUE(err.is(base::errNotFound)) << err.text();
    EXPECT_FALSE(moved);
}

TEST_F(UISettings, SeedSucceedsQuietlyBeyondItsOwnLine) {
    seedUISettings(dir_.path(), testMove);
    EXPECT_EQ(dir_.get("UISetting.dat").size(), 57u);
    EXPECT_EQ(sink_->messages(), std::vector<std::string>{"UISetting.dat: configuracion en ventana sembrada"});
}

}  // namespace
}  // namespace launcher

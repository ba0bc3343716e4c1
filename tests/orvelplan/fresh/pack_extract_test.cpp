#include "orvelplan/fresh/pack_extract.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/fresh/gzip_reader.h"
#include "orvelplan/fresh/pack_writer.h"
#include "orvelplan/fresh/tar_reader.h"
#include "tests/orvelplan/game_fixture.h"
#include "tests/orvelplan/tar_builder.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using namespace orvelplan::testing;
using namespace orvelplan::testing::tarbuild;

const std::string kPart = ".update/packs/pack.part";

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The contents of the committed GNU packs.
const std::string kUno = "uno\n";
const std::string kEmpty;
const std::string kDigits = repeated("0123456789", 130);

// ---- hand-made archives ----

std::string file(const std::string& content) {
    return member(sha256Hex(content), content);
}

struct placed {
    std::string key;
    std::string fingerprint;
    std::string sha256;
};

// A fresh game folder with a catalog, ready to unpack a part file.
struct Unpacking {
    GameFolder g{"pack-extract"};
    Manifest catalog;
    std::vector<placed> calls;
    freshPlacement place = [this](const std::string& key, const std::string& fp, const std::string& sha) {
        calls.push_back({key, fp, sha});
    };

    explicit Unpacking(const Files& files) {
        catalog = g.release(5, files);
        g.dir.put(kPart, "");
    }
    base::Error run(const std::string& pack, const base::Context& ctx) {
        g.dir.put(kPart, pack);
        freshTargets targets(catalog);
        return extractPack(g.in, ctx, kPart, targets, place);
    }
    base::Error run(const std::string& pack) { return run(pack, g.in.ctx()); }
    bool has(const std::string& path) const { return fs::exists(g.dir.path() / path); }
    std::vector<std::string> keys() const {
        std::vector<std::string> k;
        for (const placed& p : calls) k.push_back(p.key);
        return k;
    }
};

const Files kCatalog = {
    {"uno.txt", kUno},
    {"vacio/empty.dat", kEmpty},
    {"datos/c.bin", kDigits},
    {"datos/copia/c2.bin", kDigits},
    {"otro.txt", "not in any pack"},
};

void expectInstalled(const Unpacking& u, const std::string& what) {
    EXPECT_EQ(u.g.dir.get("uno.txt"), kUno) << what;
    EXPECT_TRUE(u.has("vacio/empty.dat")) << what;
    EXPECT_EQ(u.g.dir.get("vacio/empty.dat"), "") << what;
    EXPECT_EQ(u.g.dir.get("datos/c.bin"), kDigits) << what;
    EXPECT_EQ(u.g.dir.get("datos/copia/c2.bin"), kDigits) << what;
    EXPECT_FALSE(u.has("otro.txt")) << what;
    std::vector<std::string> keys = u.keys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"./datos/c.bin", "./datos/copia/c2.bin", "./uno.txt", "./vacio/empty.dat"}))
        << what;
    for (const placed& p : u.calls) {
        const auto it =
            std::find_if(kCatalog.begin(), kCatalog.end(), [&](const auto& f) { return "./" + f.first == p.key; });
        ASSERT_NE(it, kCatalog.end());
        EXPECT_EQ(p.sha256, sha256Hex(it->second)) << what << " " << p.key;
    }
}

// ---- packs of every writer ----

TEST(PackExtract, OwnWriterPack) {
    Unpacking u(kCatalog);
    testsupport::TempDir src("pack-src");
    std::vector<packObject> objects;
    for (const std::string& c : {kDigits, kUno, kEmpty, std::string("no catalog entry has this")}) {
        const std::string name = sha256Hex(c);
        src.put(name, c);
        objects.push_back({name, static_cast<std::int64_t>(c.size()), src.path() / name});
    }
    auto written = writePack(src.path() / "p.tar.gz", objects);
    ASSERT_TRUE(written) << written.error().text();
    base::Error err = u.run(testsupport::slurp(src.path() / "p.tar.gz"));
    ASSERT_FALSE(err) << err.text();
    expectInstalled(u, "own writer");
}

class PackExtractGnu : public ::testing::TestWithParam<std::string> {};

TEST_P(PackExtractGnu, CommittedPack) {
    Unpacking u(kCatalog);
    const std::string pack = testsupport::slurp(std::string(VURO_TEST_DATA) + "/packs/gnu-" + GetParam() + ".tar.gz");
    ASSERT_FALSE(pack.empty());
    base::Error err = u.run(pack);
    ASSERT_FALSE(err) << err.text();
    expectInstalled(u, GetParam());
}

TEST_P(PackExtractGnu, MadeNowWithGnuTar) {
#ifdef _WIN32
    GTEST_SKIP() << "no GNU tar under Windows; the committed packs cover it";
#else
    Unpacking u(kCatalog);
    testsupport::TempDir src("pack-gnu");
    std::string names;
    for (const std::string& c : {kUno, kEmpty, kDigits}) {
        src.put(sha256Hex(c), c);
        names += " " + sha256Hex(c);
    }
    const fs::path out = src.path() / "p.tar.gz";
    const std::string cmd = "cd '" + src.path().string() + "' && tar --format=" + GetParam() + " -cf -" + names +
                            " | gzip > '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    base::Error err = u.run(testsupport::slurp(out));
    ASSERT_FALSE(err) << err.text();
    expectInstalled(u, GetParam());
#endif
}

INSTANTIATE_TEST_SUITE_P(PackExtract, PackExtractGnu, ::testing::Values("ustar", "gnu", "pax"));

// ---- what the first member holds, and nothing else ----

TEST(PackExtract, OnlyTheFirstGzipMemberCounts) {
    const std::string first = gzipOf(file(kUno) + kEnd);
    struct Case {
        std::string name;
        std::string pack;
    };
    const std::vector<Case> cases = {
        {"second member", first + gzipOf(file(kDigits) + kEnd)},
        {"garbage", first + "trailing garbage that is no gzip at all"},
        {"skipped entry", gzipOf(file("no catalog entry") + file(kUno) + kEnd)},
    };
    for (const Case& c : cases) {
        Unpacking u(kCatalog);
        base::Error err = u.run(c.pack);
        EXPECT_FALSE(err) << c.name << ": " << err.text();
        EXPECT_EQ(u.g.dir.get("uno.txt"), kUno) << c.name;
        EXPECT_FALSE(u.has("datos/c.bin")) << c.name;
        EXPECT_EQ(u.keys(), std::vector<std::string>{"./uno.txt"}) << c.name;
    }
}

TEST(PackExtract, InvalidPacks) {
    const std::string uno = file(kUno);
    std::string upper = sha256Hex(kUno);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    std::string badSum = file(kDigits);
    badSum[3] ^= 1;
    const std::string pax = [] {
        const std::string kv = "size=5";
        const std::string rec = std::to_string(kv.size() + 4) + " " + kv + "\n";
        return member("PaxHeaders/x", rec, 'x');
    }();
    const std::string wholeGz = gzipOf(uno + file(kDigits) + kEnd);
    struct Case {
        std::string name;
        std::string pack;
        const base::Error* cause;  // also recognisable, when set
        std::string absent;        // a path the failed entry must not leave behind
    };
    const std::vector<Case> cases = {
        {"upper-case hex name", gzipOf(member(upper, kUno) + kEnd), nullptr, ""},
        {"short name", gzipOf(member("abc", kUno) + kEnd), nullptr, ""},
        {"directory", gzipOf(uno + member("dir/", "", '5') + kEnd), &errTarInvalid, ""},
        {"symlink", gzipOf(member(sha256Hex(kDigits), "", '2') + kEnd), &errTarInvalid, ""},
        {"same name twice", gzipOf(uno + uno + kEnd), nullptr, ""},
        {"bad checksum", gzipOf(uno + badSum + kEnd), &errTarInvalid, ""},
        {"truncated archive", gzipOf((uno + file(kDigits)).substr(0, 512 * 3 + 700)), &errTarInvalid, "datos/c.bin"},
        {"truncated gzip", wholeGz.substr(0, wholeGz.size() - 12), &errGzipData, ""},
        {"pax size differs from header", gzipOf(pax + uno + kEnd), &errTarInvalid, ""},
        {"not gzip", uno + kEnd, &errGzipHeader, ""},
        {"empty file", "", &errGzipHeader, ""},
        {"content is not its name", gzipOf(member(sha256Hex(kDigits), repeated("9876543210", 130)) + kEnd),
         &base::errUpdateRejected, "datos/c.bin"},
        {"size differs from the catalog", gzipOf(member(sha256Hex(kDigits), kDigits + "!") + kEnd), nullptr,
         "datos/c.bin"},
    };
    for (const Case& c : cases) {
        Unpacking u(kCatalog);
        base::Error err = u.run(c.pack);
        EXPECT_TRUE(err.is(errInvalidPack)) << c.name << ": " << (err ? err.text() : "accepted");
        if (c.cause) {
            EXPECT_TRUE(err.is(*c.cause)) << c.name << ": " << err.text();
        }
        if (!c.absent.empty()) {
            EXPECT_FALSE(u.has(c.absent)) << c.name;
            EXPECT_TRUE(std::none_of(u.calls.begin(), u.calls.end(), [&](const placed& p) {
                return p.key == "./" + c.absent;
            })) << c.name;
        }
    }
}

TEST(PackExtract, TheContextsCauseWins) {
    const base::Error stop = base::Error::make("parada de prueba");
    // Before the first read.
    {
        Unpacking u(kCatalog);
        auto scope = base::withCancel(u.g.in.ctx());
        scope.cancel(stop);
        base::Error err = u.run(gzipOf(file(kUno) + kEnd), scope.ctx);
        EXPECT_TRUE(err.is(stop)) << err.text();
        EXPECT_FALSE(err.is(errInvalidPack)) << err.text();
        EXPECT_FALSE(u.has("uno.txt"));
    }
    // After the first file is placed: the next read stops, whatever the archive holds after it.
    {
        Unpacking u(kCatalog);
        auto scope = base::withCancel(u.g.in.ctx());
        const freshPlacement inner = u.place;
        u.place = [&](const std::string& key, const std::string& fp, const std::string& sha) {
            inner(key, fp, sha);
            scope.cancel(stop);
        };
        // A large body, so the archive is still being read when the context ends.
        std::string noise(3 << 20, '\0');
        for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
        base::Error err = u.run(gzipOf(file(kUno) + member(sha256Hex(kDigits), noise) + kEnd), scope.ctx);
        EXPECT_TRUE(err.is(stop)) << err.text();
        EXPECT_FALSE(err.is(errInvalidPack)) << err.text();
        EXPECT_EQ(u.keys(), std::vector<std::string>{"./uno.txt"});
    }
}

// ---- one object ----

// Counts what was taken from the pack's stream.
class countedReader final : public Reader {
public:
    explicit countedReader(std::string s, std::size_t failAt = SIZE_MAX) : s_(std::move(s)), failAt_(failAt) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (pos_ >= failAt_) return base::fail(broken);
        const std::size_t n = std::min({buf.size(), s_.size() - pos_, failAt_ - pos_});
        std::memcpy(buf.data(), s_.data() + pos_, n);
        pos_ += n;
        taken += n;
        return n;
    }
    std::size_t taken = 0;
    const base::Error broken = base::Error::make("lectura rota");

private:
    std::string s_;
    std::size_t failAt_;
    std::size_t pos_ = 0;
};

struct OneObject {
    Unpacking u;
    std::vector<File> entries;
    explicit OneObject(const Files& files) : u(files) {
        for (const File& f : u.catalog.files) entries.push_back(f);
    }
    base::Error write(Reader& stream) {
        freshTargets targets(u.catalog);
        return extractObject(u.g.in, u.g.in.ctx(), stream, entries, targets, u.place);
    }
};

TEST(PackExtract, OneObjectFillsEveryPathFromOneRead) {
    const std::string content = repeated("contenido compartido ", 5000);
    OneObject o({{"a/x.dat", content}, {"b/c/y.dat", content}, {"z.dat", content}});
    countedReader stream(content);
    base::Error err = o.write(stream);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(stream.taken, content.size());  // once from the stream; the others were copies
    for (const std::string p : {"a/x.dat", "b/c/y.dat", "z.dat"}) EXPECT_EQ(o.u.g.dir.get(p), content) << p;
    ASSERT_EQ(o.u.keys(), (std::vector<std::string>{"./a/x.dat", "./b/c/y.dat", "./z.dat"}));
    for (const placed& p : o.u.calls) EXPECT_EQ(p.sha256, sha256Hex(content));
}

TEST(PackExtract, LauncherNeverAndSettingsKept) {
    // One name per file in any letter case: Windows folders do not tell the cases apart.
    const std::string content = "launcher or settings or anything";
    OneObject o({{"VURO.EXE", content}, {"Orvel.INI", content}, {"replaced.txt", content}, {"new.txt", content}});
    o.u.g.dir.put("VURO.EXE", "the running launcher");
    o.u.g.dir.put("Orvel.INI", "the kit's settings");
    o.u.g.dir.put("replaced.txt", "something older and longer than the new content");
    countedReader stream(content);
    base::Error err = o.write(stream);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(o.u.g.dir.get("VURO.EXE"), "the running launcher");
    EXPECT_EQ(o.u.g.dir.get("Orvel.INI"), "the kit's settings");
    EXPECT_EQ(o.u.g.dir.get("replaced.txt"), content);
    EXPECT_EQ(o.u.g.dir.get("new.txt"), content);
    EXPECT_EQ(o.u.keys(), (std::vector<std::string>{"./replaced.txt", "./new.txt"}));
}

TEST(PackExtract, MissingLauncherStaysMissing) {
    const std::string content = "a launcher from the catalog";
    OneObject o({{"vuro.EXE", content}, {"orvel.ini", content}});
    countedReader stream(content);
    base::Error err = o.write(stream);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(o.u.has("vuro.EXE"));
    // A missing orvel.ini is written like any file.
    EXPECT_EQ(o.u.g.dir.get("orvel.ini"), content);
    EXPECT_EQ(o.u.keys(), std::vector<std::string>{"./orvel.ini"});
}

TEST(PackExtract, WrongDigestIsTheStreamsFaultAndLeavesNothing) {
    const std::string content = repeated("abc", 1000);
    OneObject o({{"d/one.bin", content}, {"two.bin", content}});
    countedReader stream(repeated("abd", 1000));
    base::Error err = o.write(stream);
    EXPECT_TRUE(err.is(errInvalidPack)) << err.text();
    EXPECT_TRUE(err.is(base::errUpdateRejected)) << err.text();
    EXPECT_FALSE(o.u.has("d/one.bin"));
    EXPECT_FALSE(o.u.has("two.bin"));
    EXPECT_TRUE(o.u.calls.empty());
}

TEST(PackExtract, BrokenStreamIsTheStreamsFault) {
    const std::string content = repeated("xyz", 100000);
    OneObject o({{"one.bin", content}});
    countedReader stream(content, 150000);
    base::Error err = o.write(stream);
    EXPECT_TRUE(err.is(errInvalidPack)) << err.text();
    EXPECT_TRUE(err.is(stream.broken)) << err.text();
    EXPECT_FALSE(o.u.has("one.bin"));
}

TEST(PackExtract, FolderFailureIsNotThePacksFault) {
    const std::string content = "below a file";
    OneObject o({{"blocker/inside.txt", content}});
    o.u.g.dir.put("blocker", "a file where a folder should be");
    countedReader stream(content);
    base::Error err = o.write(stream);
    EXPECT_TRUE(err) << "accepted";
    EXPECT_FALSE(err.is(errInvalidPack)) << err.text();
    EXPECT_EQ(o.u.g.dir.get("blocker"), "a file where a folder should be");
}

TEST(PackExtract, FoldersAreMadeOncePerInstallation) {
    OneObject o(Files{{"deep/er/one.txt", "1"}});
    freshTargets targets(o.u.catalog);
    EXPECT_FALSE(freshParents(o.u.g.in, targets, "./deep/er/one.txt"));
    EXPECT_TRUE(fs::is_directory(o.u.g.dir.path() / "deep/er"));
    EXPECT_TRUE(targets.hasFolder("deep/er"));
    // Recorded: not looked at again, even when it has gone meanwhile.
    fs::remove_all(o.u.g.dir.path() / "deep");
    EXPECT_FALSE(freshParents(o.u.g.in, targets, "./deep/er/two.txt"));
    EXPECT_FALSE(fs::exists(o.u.g.dir.path() / "deep"));
    // A file in the root needs no folder.
    EXPECT_FALSE(freshParents(o.u.g.in, targets, "./top.txt"));
}

TEST(PackExtract, WritableRules) {
    OneObject o({{"Vuro.exe", "v"}, {"ORVEL.ini", "o"}, {"ORVEL2.ini", "o"}, {"x.txt", "x"}, {"missing.txt", "m"}});
    o.u.g.dir.put("ORVEL.ini", "kept");
    o.u.g.dir.put("ORVEL2.ini", "removed");
    o.u.g.dir.put("x.txt", "removed");
    const std::vector<std::pair<std::string, bool>> want = {
        {"Vuro.exe", false}, {"ORVEL.ini", false}, {"ORVEL2.ini", true}, {"x.txt", true}, {"missing.txt", true}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto w = freshWritable(o.u.g.in, o.entries[i]);
        ASSERT_TRUE(w) << want[i].first << ": " << w.error().text();
        EXPECT_EQ(*w, want[i].second) << want[i].first;
    }
    EXPECT_EQ(o.u.g.dir.get("ORVEL.ini"), "kept");
    EXPECT_FALSE(o.u.has("ORVEL2.ini"));
    EXPECT_FALSE(o.u.has("x.txt"));
}

}  // namespace
}  // namespace orvelplan

// Runs natively and, cross-compiled, under Wine.
#include "orvelplan/measure/measurements.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using ::testsupport::TempDir;
using Entries = std::map<std::string, measurement>;

const std::string kShaA = std::string(64, 'a');

// ---- the document -------------------------------------------------------------------------------------------------

TEST(MeasurementDocument, DecodesTheCurrentAndTheOlderForm) {
    struct Case {
        const char* name;
        std::string doc;
        Entries want;
        std::string tree = ".";
    };
    const measurement f1{"f1", "s1", false}, f2t{"f2", "s2", true};
    const std::vector<Case> cases = {
        {"current form",
         R"({"schema":2,"files":{"./a":{"fingerprint":"f1","sha256":"s1"},"./b/c":{"fingerprint":"f2","sha256":"s2","trusted":true}}})",
         {{"./a", f1}, {"./b/c", f2t}}},
        {"other trees are left out",
         R"({"schema":2,"files":{"./a":{"fingerprint":"f1","sha256":"s1"},"x/a":{},"../a":{},"a":{},".":{},"":{}}})",
         {{"./a", f1}}},
        {"another tree",
         R"({"schema":2,"files":{"./a":{},"x/a":{"fingerprint":"f1","sha256":"s1"},"xa":{}}})",
         {{"x/a", f1}},
         "x"},
        {"no files", R"({"schema":2})", {}},
        {"null files", R"({"schema":2,"files":null})", {}},
        {"older form",
         R"({"./a":{"fingerprint":"f1","sha256":"s1"},"./b/c":{"fingerprint":"f2","sha256":"s2"}})",
         {{"./a", f1}, {"./b/c", {"f2", "s2", false}}}},
        {"older form, trusted false", R"({"./a":{"fingerprint":"f1","sha256":"s1","trusted":false}})", {{"./a", f1}}},
        {"older form, empty", R"({})", {}},
        {"unknown members are ignored",
         R"({"written_by":"x","schema":2,"files":{"./a":{"size":5,"fingerprint":"f1","extra":{"y":[1,{"z":null}]},"sha256":"s1"}}})",
         {{"./a", f1}}},
        {"member names in any case",
         R"({"Schema":2,"FILES":{"./b/c":{"FingerPrint":"f2","SHA256":"s2","Trusted":true}}})",
         {{"./b/c", f2t}}},
        {"a repeated key keeps its last value",
         R"({"schema":2,"files":{"./a":{"fingerprint":"old","sha256":"old"},"./a":{"fingerprint":"f1","sha256":"s1"}}})",
         {{"./a", f1}}},
        {"null members",
         R"({"schema":2,"files":{"./a":{"fingerprint":"f1","sha256":"s1","trusted":null},"./n":null}})",
         {{"./a", f1}, {"./n", {}}}},
        {"white space after the document",
         "{\"schema\":2,\"files\":{\"./a\":{\"fingerprint\":\"f1\",\"sha256\":\"s1\"}}} \n",
         {{"./a", f1}}},
        {"deep nesting in an unknown member",
         R"({"schema":2,"x":)" + std::string(100000, '[') + std::string(100000, ']') +
             R"(,"files":{"./a":{"fingerprint":"f1","sha256":"s1"}}})",
         {{"./a", f1}}},
        // Every problem below is an empty cache.
        {"schema 3", R"({"schema":3,"files":{"./a":{"fingerprint":"f1","sha256":"s1"}}})", {}},
        {"schema 1", R"({"schema":1,"files":{"./a":{"fingerprint":"f1","sha256":"s1"}}})", {}},
        {"schema 0", R"({"schema":0,"files":{"./a":{"fingerprint":"f1","sha256":"s1"}}})", {}},
        {"schema as text", R"({"schema":"2","files":{"./a":{"fingerprint":"f1","sha256":"s1"}}})", {}},
        {"schema 2.0", R"({"schema":2.0,"files":{"./a":{"fingerprint":"f1","sha256":"s1"}}})", {}},
        {"files without schema", R"({"files":{"./a":{"fingerprint":"f1","sha256":"s1"}}})", {}},
        {"older form with a trusted entry",
         R"({"./a":{"fingerprint":"f1","sha256":"s1"},"./b":{"fingerprint":"f2","sha256":"s2","trusted":true}})",
         {}},
        {"files not an object", R"({"schema":2,"files":[]})", {}},
        {"entry not an object", R"({"schema":2,"files":{"./a":"f1"}})", {}},
        {"fingerprint not text", R"({"schema":2,"files":{"./a":{"fingerprint":5,"sha256":"s1"}}})", {}},
        {"trusted not a bool", R"({"schema":2,"files":{"./a":{"fingerprint":"f1","sha256":"s1","trusted":1}}})", {}},
        {"older form entry not an object", R"({"./a":[]})", {}},
        {"not JSON", "verified", {}},
        {"empty", "", {}},
        {"a list", "[]", {}},
        {"a second value", R"({"schema":2,"files":{}} {})", {}},
        {"truncated", R"({"schema":2,"files":{"./a":{"fingerprint":"f1")", {}},
        {"key not UTF-8", "{\"schema\":2,\"files\":{\"./\xFF\":{\"fingerprint\":\"f1\",\"sha256\":\"s1\"}}}", {}},
        {"value not UTF-8", "{\"schema\":2,\"files\":{\"./a\":{\"fingerprint\":\"f\xC0\xAF\",\"sha256\":\"s1\"}}}", {}},
        {"escaped lone surrogate", R"({"schema":2,"files":{"./\udc00":{"fingerprint":"f1","sha256":"s1"}}})", {}},
    };
    for (const Case& c : cases) {
        measurementCache cache = measurementsFromBytes(c.doc, c.tree);
        EXPECT_EQ(cache.entries, c.want) << c.name;
        EXPECT_FALSE(cache.dirty) << c.name;
    }
}

std::string documentOf(std::size_t entries, bool older) {
    std::string doc = older ? "{" : R"({"schema":2,"files":{)";
    for (std::size_t i = 0; i < entries; ++i) {
        if (i) doc += ',';
        doc += "\"./f" + std::to_string(i) + R"(":{"fingerprint":"f","sha256":"s"})";
    }
    return doc + (older ? "}" : "}}");
}

TEST(MeasurementDocument, AtMostOneHundredFiftyThousandEntries) {
    for (bool older : {false, true}) {
        EXPECT_EQ(measurementsFromBytes(documentOf(kMeasurementEntriesMax, older), ".").entries.size(),
                  kMeasurementEntriesMax)
            << older;
        EXPECT_TRUE(measurementsFromBytes(documentOf(kMeasurementEntriesMax + 1, older), ".").entries.empty()) << older;
    }
}

TEST(MeasurementCache, ChangesMarkItDirty) {
    measurementCache c;
    c.forget("./a");
    EXPECT_FALSE(c.dirty) << "forgetting what is not there changes nothing";
    c.store("./a", {"f", "s", false});
    EXPECT_TRUE(c.dirty);
    c.dirty = false;
    c.store("./a", {"f", "s", false});
    EXPECT_FALSE(c.dirty) << "the same measurement again";
    c.store("./a", {"f", "s", true});
    EXPECT_TRUE(c.dirty);
    EXPECT_EQ(*c.find("./a"), (measurement{"f", "s", true}));
    c.dirty = false;
    c.forget("./a");
    EXPECT_TRUE(c.dirty);
    EXPECT_EQ(c.find("./a"), nullptr);
}

// ---- the store ----------------------------------------------------------------------------------------------------

class MeasurementStore : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }
    void reopen() {
        auto r =
            OpenSlotInstaller(dir_.path(), testing::testPublic(), {}, [](std::string_view p) { return SafePath(p); });
        ASSERT_TRUE(r) << r.error().text();
        in_ = std::move(*r);
    }
    File put(const std::string& path, std::string_view content) {
        dir_.put(path, content);
        return File{path, "https://cdn.example/r/" + path, static_cast<std::int64_t>(content.size()),
                    sha256Hex(content)};
    }
    static std::string key(const File& f) { return "./" + f.path; }
    std::string fingerprintOn(const std::string& rel) {
        auto f = in_.Root.openRead(rel);
        return f ? fileFingerprint(*f) : "";
    }
    // Writes the same bytes again until the file's fingerprint moves on (the
    // file system may stamp times with a coarse clock).
    void rewriteSame(const File& f, std::string_view content) {
        const std::string before = fingerprintOn(f.path);
        for (int i = 0; i < 400 && fingerprintOn(f.path) == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            dir_.put(f.path, content);
        }
        ASSERT_NE(fingerprintOn(f.path), before);
    }

    TempDir dir_;
    Installer in_;  // after dir_: closed before the folder is removed
};

TEST_F(MeasurementStore, LoadNeverFails) {
    EXPECT_TRUE(loadMeasurements(in_, store::kMeasurements, ".").entries.empty()) << "missing";
    fs::create_directories(dir_.path() / ".update/verified-files.json");
    EXPECT_TRUE(loadMeasurements(in_, store::kMeasurements, ".").entries.empty()) << "a folder";
    fs::remove(dir_.path() / ".update/verified-files.json");

    const std::string doc = R"({"schema":2,"files":{"./a":{"fingerprint":"f1","sha256":"s1"}}})";
    dir_.put(".update/verified-files.json", doc);
    EXPECT_EQ(loadMeasurements(in_, store::kMeasurements, ".").entries.size(), 1u);

    fs::create_hard_link(dir_.path() / ".update/verified-files.json", dir_.path() / "copia.json");
    EXPECT_TRUE(loadMeasurements(in_, store::kMeasurements, ".").entries.empty()) << "a second link";
    in_.slot = false;
    EXPECT_EQ(loadMeasurements(in_, store::kMeasurements, ".").entries.size(), 1u) << "outside a slot store";
}

TEST_F(MeasurementStore, LoadTakesAtMostSixtyFourMebibytes) {
    const std::string doc = R"({"schema":2,"files":{"./a":{"fingerprint":"f1","sha256":"s1"}}})";
    std::string padded = doc + std::string(kMeasurementDocumentMax - doc.size(), ' ');
    dir_.put(".update/verified-files.json", padded);
    EXPECT_EQ(loadMeasurements(in_, store::kMeasurements, ".").entries.size(), 1u);
    padded += ' ';
    dir_.put(".update/verified-files.json", padded);
    EXPECT_TRUE(loadMeasurements(in_, store::kMeasurements, ".").entries.empty());
}

TEST_F(MeasurementStore, SaveWritesOnlyWhenDirty) {
    measurementCache cache;
    cache.entries = {{"./b", {"f2", "s2", true}}, {"./a", {"f1", "s1", false}}, {"./A", {"f0", "s0", false}}};
    ASSERT_FALSE(saveMeasurements(in_, store::kMeasurements, cache));
    EXPECT_FALSE(fs::exists(dir_.path() / ".update/verified-files.json")) << "nothing changed, nothing written";

    cache.dirty = true;
    base::Error err = saveMeasurements(in_, store::kMeasurements, cache);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(cache.dirty);
    EXPECT_EQ(dir_.get(".update/verified-files.json"),
              R"({"schema":2,"files":{"./A":{"fingerprint":"f0","sha256":"s0"},)"
              R"("./a":{"fingerprint":"f1","sha256":"s1"},"./b":{"fingerprint":"f2","sha256":"s2","trusted":true}}})");
    EXPECT_EQ(cache.entries.size(), 3u) << "the cache keeps its entries";
    EXPECT_EQ(loadMeasurements(in_, store::kMeasurements, ".").entries, cache.entries);
}

TEST_F(MeasurementStore, SaveRefusals) {
    measurementCache bad;
    bad.entries["./\xFF"] = {"f", "s", false};
    bad.dirty = true;
    EXPECT_TRUE(base::is(saveMeasurements(in_, store::kMeasurements, bad), base::errUpdateRejected));
    EXPECT_TRUE(bad.dirty);

    measurementCache huge;
    huge.entries["./a"] = {std::string(kMeasurementDocumentMax, 'f'), kShaA, false};
    huge.dirty = true;
    EXPECT_TRUE(base::is(saveMeasurements(in_, store::kMeasurements, huge), base::errUpdateRejected));
    EXPECT_FALSE(fs::exists(dir_.path() / ".update/verified-files.json"));

    // The write's own refusal comes back as it is: a target with a second link.
    dir_.put(".update/verified-files.json", "{}");
    fs::create_hard_link(dir_.path() / ".update/verified-files.json", dir_.path() / "copia.json");
    measurementCache one;
    one.store("./a", {"f", "s", false});
    base::Error err = saveMeasurements(in_, store::kMeasurements, one);
    EXPECT_TRUE(err);
    EXPECT_TRUE(one.dirty);
    EXPECT_EQ(dir_.get(".update/verified-files.json"), "{}");
}

// ---- the pass -----------------------------------------------------------------------------------------------------

// A lister that counts its calls per folder and can refuse to list (as on FAT).
struct CountingLister {
    std::map<std::string, int> calls;
    bool refuse = false;
    folderLister fn() {
        return [this](const base::Context& ctx, const RootedDir& root, std::string_view folder) {
            ++calls[std::string(folder)];
            return refuse ? std::nullopt : directoryFingerprints(ctx, root, folder);
        };
    }
};

class VerifyPass : public MeasurementStore {
protected:
    void SetUp() override {
        MeasurementStore::SetUp();
        files_ = {put("Vuro.exe", std::string(3000, 'v')), put("quorin/config.ini", "[red]\nservidor=1\n"),
                  put("quorin/data/a.dat", std::string(70000, 'd')), put("quorin/vacio.dat", "")};
        for (const File& f : files_) total_ += f.size;
    }
    // One pass over every file with matchInPass; returns how many passed.
    int verifyAll(measurementCache& cache, CountingLister* lister = nullptr) {
        measurementPass pass = beginMeasurementPass(in_);
        if (lister) pass.list = lister->fn();
        int ok = 0;
        for (const File& f : files_) {
            if (matchInPass(in_, key(f), pass, &cache, f)) {
                countAccepted(in_, &cache, key(f));
                ++ok;
            }
        }
        return ok;
    }
    std::vector<File> files_;
    std::int64_t total_ = 0;
};

TEST_F(VerifyPass, UnchangedFilesAreConfirmedWithoutBeingRead) {
    measurementCache cache = loadMeasurements(in_, store::kMeasurements, ".");
    ASSERT_EQ(verifyAll(cache), 4);
    EXPECT_EQ(in_.Counters.HashBytes, total_);
    EXPECT_EQ(in_.Counters.CacheHits, 0);
    EXPECT_EQ(in_.Counters.VerifiedFiles, 4);
    ASSERT_TRUE(cache.dirty);
    ASSERT_FALSE(saveMeasurements(in_, store::kMeasurements, cache));

    reopen();
    cache = loadMeasurements(in_, store::kMeasurements, ".");
    CountingLister lister;
    ASSERT_EQ(verifyAll(cache, &lister), 4);
    EXPECT_EQ(in_.Counters.HashBytes, 0);
    EXPECT_EQ(in_.Counters.CacheHits, 4);
    EXPECT_EQ(in_.Counters.VerifiedFiles, 4);
    EXPECT_EQ(in_.Counters.TrustedFiles, 0);
    EXPECT_FALSE(cache.dirty);
    // One listing per folder, although quorin holds two of the files.
    EXPECT_EQ(lister.calls, (std::map<std::string, int>{{".", 1}, {"./quorin", 1}, {"./quorin/data", 1}}));
}

// The cache is made to vouch for bytes the file does not hold: accepting it
// shows that nothing was read (a read would have found the other digest).
TEST_F(VerifyPass, AcceptanceFromTheCacheReadsNothing) {
    const File& f = files_[1];
    dir_.put(f.path, std::string(static_cast<std::size_t>(f.size), 'X'));
    measurementCache cache;
    cache.store(key(f), {fingerprintOn(f.path), f.sha256, false});

    measurementPass pass = beginMeasurementPass(in_);
    EXPECT_TRUE(cachedInPass(in_, key(f), pass, &cache, f));
    EXPECT_TRUE(matchInPass(in_, key(f), pass, &cache, f));
    DirCache folders;
    EXPECT_TRUE(matchFile(in_, key(f), &folders, &cache, f)) << "the file is opened but not read";
    EXPECT_EQ(in_.Counters.HashBytes, 0);
    EXPECT_EQ(in_.Counters.CacheHits, 3);

    // Under full verification the same file is read, and found wrong.
    in_.Options.FullVerification = true;
    pass = beginMeasurementPass(in_);
    EXPECT_FALSE(cachedInPass(in_, key(f), pass, &cache, f));
    EXPECT_FALSE(matchInPass(in_, key(f), pass, &cache, f));
    EXPECT_EQ(in_.Counters.HashBytes, f.size);
    EXPECT_EQ(in_.Counters.CacheHits, 3);
}

TEST_F(VerifyPass, FullVerificationHashesEverythingAndRenewsMeasurements) {
    measurementCache cache;
    ASSERT_EQ(verifyAll(cache), 4);
    // A trusted entry with the right fingerprint, as a first installation leaves.
    const std::string k = key(files_[0]);
    cache.store(k, {cache.find(k)->fingerprint, files_[0].sha256, true});
    cache.dirty = false;
    in_.Counters.HashBytes = in_.Counters.CacheHits = 0;
    in_.Options.FullVerification = true;
    ASSERT_EQ(verifyAll(cache), 4);
    EXPECT_EQ(in_.Counters.HashBytes, total_);
    EXPECT_EQ(in_.Counters.CacheHits, 0);
    EXPECT_EQ(in_.Counters.VerifiedFiles, 4);
    EXPECT_FALSE(cache.find(k)->trusted) << "renewed by hashing";
    EXPECT_TRUE(cache.dirty);
}

TEST_F(VerifyPass, RewrittenFileIsHashedAgainAndAccepted) {
    measurementCache cache;
    ASSERT_EQ(verifyAll(cache), 4);
    const File& f = files_[2];
    const std::string old = cache.find(key(f))->fingerprint;
    rewriteSame(f, std::string(70000, 'd'));
    in_.Counters.HashBytes = in_.Counters.CacheHits = 0;
    cache.dirty = false;

    measurementPass pass = beginMeasurementPass(in_);
    EXPECT_FALSE(cachedInPass(in_, key(f), pass, &cache, f));
    EXPECT_TRUE(matchInPass(in_, key(f), pass, &cache, f));
    EXPECT_EQ(in_.Counters.HashBytes, f.size);
    EXPECT_EQ(in_.Counters.CacheHits, 0);
    EXPECT_NE(cache.find(key(f))->fingerprint, old);
    EXPECT_EQ(cache.find(key(f))->fingerprint, fingerprintOn(f.path));
    EXPECT_TRUE(cache.dirty);
}

TEST_F(VerifyPass, WithoutListingsEveryFileIsOpened) {
    measurementCache cache;
    ASSERT_EQ(verifyAll(cache), 4);
    in_.Counters.HashBytes = in_.Counters.CacheHits = 0;
    CountingLister fat;
    fat.refuse = true;
    ASSERT_EQ(verifyAll(cache, &fat), 4);
    EXPECT_EQ(in_.Counters.HashBytes, 0) << "matchFile still takes the file's own fingerprint to the cache";
    EXPECT_EQ(in_.Counters.CacheHits, 4);
    EXPECT_EQ(fat.calls, (std::map<std::string, int>{{".", 1}, {"./quorin", 1}, {"./quorin/data", 1}}));

    measurementPass pass = beginMeasurementPass(in_);
    pass.list = fat.fn();
    EXPECT_EQ(observeInPass(in_, key(files_[0]), pass), observed{});
    const measurement placed{fingerprintOn(files_[0].path), files_[0].sha256, false};
    EXPECT_FALSE(trustInPass(in_, key(files_[0]), pass, &cache, files_[0], &placed));
}

TEST_F(VerifyPass, ObserveGivesTheListedEntryOnly) {
    measurementPass pass = beginMeasurementPass(in_);
    const File& f = files_[1];
    EXPECT_EQ(observeInPass(in_, key(f), pass), (observed{fingerprintOn(f.path), f.size}));
    EXPECT_EQ(observeInPass(in_, "./quorin/CONFIG.ini", pass), observed{}) << "letter case must match";
    EXPECT_EQ(observeInPass(in_, "./quorin/data", pass), observed{}) << "a folder";
    EXPECT_EQ(observeInPass(in_, "./quorin/nada.ini", pass), observed{});
    EXPECT_EQ(observeInPass(in_, "./nada/x.ini", pass), observed{});
    EXPECT_EQ(observeInPass(in_, "./Vuro.exe/x", pass), observed{}) << "a file as a folder";
    EXPECT_EQ(observeInPass(in_, "./../x", pass), observed{});
    EXPECT_TRUE(pass.listings.contains("./nada"));
    EXPECT_FALSE(pass.listings.at("./nada").has_value()) << "a missing folder is remembered as nothing";
}

TEST_F(VerifyPass, MatchFileRefusals) {
    measurementCache cache;
    File good = files_[1];
    File wrongSha = good;
    wrongSha.sha256 = kShaA;
    File wrongSize = good;
    wrongSize.size += 1;
    File negative = good;
    negative.size = -1;
    fs::create_directories(dir_.path() / "carpeta");
    struct Case {
        const char* name;
        std::string key;
        File file;
        std::int64_t hashed;
    };
    const Case cases[] = {
        {"missing", "./nada.ini", good, 0},
        {"a folder", "./carpeta", good, 0},
        {"a file as a folder", "./Vuro.exe/config.ini", good, 0},
        {"escapes the folder", "./../config.ini", good, 0},
        {"other size", key(good), wrongSize, 0},
        {"negative size", key(good), negative, 0},
        {"other digest", key(good), wrongSha, good.size},
    };
    for (const Case& c : cases) {
        in_.Counters.HashBytes = 0;
        DirCache folders;
        EXPECT_FALSE(matchFile(in_, c.key, &folders, &cache, c.file)) << c.name;
        EXPECT_EQ(in_.Counters.HashBytes, c.hashed) << c.name;
    }
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_FALSE(cache.dirty);
    DirCache folders;
    EXPECT_TRUE(matchFile(in_, key(good), &folders, nullptr, good)) << "no cache: hashed and accepted";
}

TEST_F(VerifyPass, ASecondHardLinkFailsInASlotStore) {
    const File& f = files_[0];
    fs::create_hard_link(dir_.path() / f.path, dir_.path() / "Vuro.bak");
    measurementCache cache;
    DirCache folders;
    EXPECT_FALSE(matchFile(in_, key(f), &folders, &cache, f));
    in_.slot = false;
    EXPECT_TRUE(matchFile(in_, key(f), &folders, &cache, f));
}

// A clock that acts when a context looks at it for the second time. The
// hash checks the context before every read, so the action falls between
// the first and the second read of the file.
class SecondLook final : public base::Clock {
public:
    std::function<void()> action;
    mutable int looks = 0;
    base::WallTime wallNow() const override { return {}; }
    base::MonoTime monoNow() const override {
        if (++looks == 2 && action) action();
        return {};
    }
};

TEST_F(VerifyPass, ChangesWhileHashingFail) {
    const File& f = files_[1];
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const fs::path file = dir_.path() / f.path;
    const Case cases[] = {
        {"grows by one byte",
         [&] {
             std::ofstream out(file, std::ios::binary | std::ios::app);
             out << 'x';
         }},
        {"fingerprint changes", [&] { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1)); }},
    };
    for (const Case& c : cases) {
        put(f.path, "[red]\nservidor=1\n");
        SecondLook clock;
        auto scope = base::withDeadline(base::Context::background(clock), base::MonoTime::max());
        in_.Context = scope.ctx;
        clock.looks = 0;
        clock.action = c.change;
        measurementCache cache;
        DirCache folders;
        EXPECT_FALSE(matchFile(in_, key(f), &folders, &cache, f)) << c.name;
        EXPECT_GE(clock.looks, 2) << c.name << ": the change happened while the file was read";
        EXPECT_TRUE(cache.entries.empty()) << c.name;
    }
}

TEST_F(VerifyPass, EndedContextStopsTheHash) {
    auto scope = base::withCancel(base::Context::background());
    scope.cancel();
    in_.Context = scope.ctx;
    measurementCache cache;
    DirCache folders;
    EXPECT_FALSE(matchFile(in_, key(files_[0]), &folders, &cache, files_[0]));
    EXPECT_EQ(in_.Counters.HashBytes, 0);
    EXPECT_TRUE(cache.entries.empty());
}

// Trust rests on what the installation recorded when it wrote the file, not
// on the file's size: a listed file of the expected size that it did not
// write, or that changed since, is left to be measured.
TEST_F(VerifyPass, TrustAcceptsOnlyWhatTheInstallationWroteUnchanged) {
    measurementCache cache;
    measurementPass pass = beginMeasurementPass(in_);
    const File& f = files_[2];
    const measurement wrote{fingerprintOn(f.path), f.sha256, false};
    EXPECT_FALSE(trustInPass(in_, key(f), pass, &cache, f, nullptr)) << "not written by the installation";
    EXPECT_TRUE(cache.entries.empty());
    const measurement otherBytes{wrote.fingerprint, std::string(64, 'e'), false};
    EXPECT_FALSE(trustInPass(in_, key(f), pass, &cache, f, &otherBytes)) << "written with other bytes";
    const measurement changed{wrote.fingerprint + "0", f.sha256, false};
    EXPECT_FALSE(trustInPass(in_, key(f), pass, &cache, f, &changed)) << "changed since it was written";
    const measurement blind{"", f.sha256, false};
    EXPECT_FALSE(trustInPass(in_, key(f), pass, &cache, f, &blind)) << "written without a fingerprint";
    EXPECT_TRUE(cache.entries.empty());
    ASSERT_TRUE(trustInPass(in_, key(f), pass, &cache, f, &wrote));
    EXPECT_EQ(*cache.find(key(f)), (measurement{fingerprintOn(f.path), f.sha256, true}));
    EXPECT_TRUE(cache.dirty);
    EXPECT_EQ(in_.Counters.HashBytes, 0);
    const measurement wrote0{fingerprintOn(files_[0].path), files_[0].sha256, false};
    EXPECT_TRUE(trustInPass(in_, key(files_[0]), pass, nullptr, files_[0], &wrote0)) << "no cache to remember it in";

    File other = f;
    other.size += 1;
    EXPECT_FALSE(trustInPass(in_, key(other), pass, &cache, other, &wrote)) << "other size";
    EXPECT_FALSE(trustInPass(in_, "./quorin/nada.dat", pass, &cache, f, &wrote)) << "missing";
    in_.Options.FullVerification = true;
    EXPECT_FALSE(trustInPass(in_, key(files_[0]), pass, &cache, files_[0], &wrote0))
        << "full verification reads everything";

    // The next pass confirms the trusted file from the cache and counts it as trusted.
    in_.Options.FullVerification = false;
    measurementPass next = beginMeasurementPass(in_);
    EXPECT_TRUE(cachedInPass(in_, key(f), next, &cache, f));
    countAccepted(in_, &cache, key(f));
    countAccepted(in_, &cache, key(files_[0]));
    EXPECT_EQ(in_.Counters.TrustedFiles, 1);
    EXPECT_EQ(in_.Counters.VerifiedFiles, 1);
    measurementPass third = beginMeasurementPass(in_);
    EXPECT_TRUE(third.listings.empty());
    EXPECT_EQ(in_.Counters.TrustedFiles + in_.Counters.VerifiedFiles, 0);
}

TEST_F(VerifyPass, CachedNeedsAMatchingEntry) {
    measurementCache cache;
    ASSERT_EQ(verifyAll(cache), 4);
    const File& f = files_[1];
    const measurement good = *cache.find(key(f));
    struct Case {
        const char* name;
        std::optional<measurement> entry;
        bool ok;
    };
    const Case cases[] = {
        {"matching", good, true},
        {"no entry", std::nullopt, false},
        {"empty fingerprint", measurement{"", good.sha256, false}, false},
        {"other fingerprint", measurement{good.fingerprint + "0", good.sha256, false}, false},
        {"other digest", measurement{good.fingerprint, kShaA, false}, false},
    };
    for (const Case& c : cases) {
        measurementCache one;
        if (c.entry) one.store(key(f), *c.entry);
        measurementPass pass = beginMeasurementPass(in_);
        EXPECT_EQ(cachedInPass(in_, key(f), pass, &one, f), c.ok) << c.name;
    }
    measurementPass pass = beginMeasurementPass(in_);
    EXPECT_FALSE(cachedInPass(in_, key(f), pass, nullptr, f)) << "no cache";
}

// ---- hashing ------------------------------------------------------------------------------------------------------

class Pieces final : public Reader {
public:
    Pieces(std::string data, std::size_t piece, std::size_t failAt = std::string::npos)
        : data_(std::move(data)), piece_(piece), failAt_(failAt) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (at_ >= failAt_) return base::fail(base::errPermission);
        std::size_t n = std::min({buf.size(), piece_, data_.size() - at_});
        std::copy_n(data_.data() + at_, n, reinterpret_cast<char*>(buf.data()));
        at_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t piece_, failAt_, at_ = 0;
};

TEST(HashStream, ReadsUpToTheLimit) {
    const std::string data(3 * 1024 * 1024 + 5, 'h');
    struct Case {
        const char* name;
        std::size_t piece;
        std::uint64_t limit;
        std::size_t failAt;
        std::uint64_t bytes;
        bool failed;
    };
    const Case cases[] = {
        {"whole stream", 4096, data.size() + 1, std::string::npos, data.size(), false},
        {"one byte short of the end", 1 << 20, data.size() - 1, std::string::npos, data.size() - 1, false},
        {"small pieces", 7, 100000, std::string::npos, 100000, false},
        {"read error", 65536, data.size() + 1, 65536 * 3, 65536 * 3, true},
        {"nothing", 4096, 0, std::string::npos, 0, false},
    };
    for (const Case& c : cases) {
        Pieces r(data, c.piece, c.failAt);
        streamHash h = hashStream(r, c.limit);
        EXPECT_EQ(h.bytes, c.bytes) << c.name;
        EXPECT_EQ(static_cast<bool>(h.err), c.failed) << c.name;
        if (!c.failed) {
            EXPECT_EQ(h.sha256, sha256Hex(std::string_view(data).substr(0, c.bytes))) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvelplan

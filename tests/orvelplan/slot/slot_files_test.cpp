#include "orvelplan/slot/slot_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/measure/fingerprint.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using namespace orvelplan::testing;
using base::errUpdateRejected;
using TempFolder = ::testsupport::TempDir;

Installer openIn(const TempFolder& dir) {
    std::vector<std::string> origins = {"https://cdn.example"};
    auto in = OpenSlotInstaller(dir.path(), testPublic(), origins, nullptr);
    EXPECT_TRUE(in) << in.error().text();
    return std::move(*in);
}

slotAsset assetOf(std::string_view bytes) { return {sha256Hex(bytes), static_cast<std::int64_t>(bytes.size())}; }

// A Reader over a string, handed out in small pieces.
class stringReader final : public Reader {
public:
    explicit stringReader(std::string s) : s_(std::move(s)) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min({buf.size(), s_.size() - pos_, std::size_t{5}});
        std::copy_n(s_.data() + pos_, n, reinterpret_cast<char*>(buf.data()));
        pos_ += n;
        return n;
    }

private:
    std::string s_;
    std::size_t pos_ = 0;
};

// A clock that runs a hook whenever a context asks it the time: the hash
// loop asks before every read, so the hook acts in the middle of a hash.
class hookClock final : public base::Clock {
public:
    base::WallTime wallNow() const override { return base::systemClock().wallNow(); }
    base::MonoTime monoNow() const override {
        if (hook) hook();
        return base::systemClock().monoNow();
    }
    std::function<void()> hook;
};

TEST(SlotAsset, ValidityAndEquality) {
    const std::string hex(64, 'a');
    struct Case {
        const char* name;
        std::optional<slotAsset> asset;
        bool valid;
    } cases[] = {
        {"absent", std::nullopt, true},
        {"empty file", slotAsset{hex, 0}, true},
        {"8 GiB", slotAsset{hex, kSlotAssetMax}, true},
        {"over 8 GiB", slotAsset{hex, kSlotAssetMax + 1}, false},
        {"negative", slotAsset{hex, -1}, false},
        {"upper-case hex", slotAsset{std::string(64, 'A'), 1}, false},
        {"short hex", slotAsset{std::string(63, 'a'), 1}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(validAsset(c.asset), c.valid) << c.name;
    EXPECT_EQ((slotAsset{hex, 3}), (slotAsset{hex, 3}));
    EXPECT_NE((slotAsset{hex, 3}), (slotAsset{hex, 4}));
    EXPECT_NE((slotAsset{hex, 3}), (slotAsset{std::string(64, 'b'), 3}));

    auto encoded = json(slotAsset{hex, 7});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, "{\"sha256\":\"" + hex + "\",\"size\":7}");
    slotAsset back;
    ASSERT_FALSE(decode(*encoded, back));
    EXPECT_EQ(back, (slotAsset{hex, 7}));
}

TEST(SlotRetry, RetryableKeepsTextAndCause) {
    const base::Error cause = base::Error::make("corte");
    base::Error err = retryable(cause);
    EXPECT_TRUE(isRetryable(err));
    EXPECT_TRUE(err.is(cause));
    EXPECT_EQ(err.text(), "corte");
    EXPECT_FALSE(isRetryable(cause));
    EXPECT_FALSE(retryable(base::Error()));
}

TEST(SlotRetry, BackoffDelays) {
    TempFolder dir;
    Installer in = openIn(dir);
    const std::int64_t want[] = {1, 2, 4, 8, 16, 32, 32, 32};
    for (int attempt = 0; attempt < 8; ++attempt) {
        EXPECT_EQ(backoffDelay(in, attempt), std::chrono::seconds(want[attempt])) << "attempt " << attempt;
    }
    in.Options.retryDelay = [](int attempt) { return std::chrono::nanoseconds(attempt); };
    EXPECT_EQ(backoffDelay(in, 5), std::chrono::nanoseconds(5));

    // A zero delay returns at once; an ended context returns its cause.
    in.Options.retryDelay = [](int) { return std::chrono::nanoseconds(0); };
    EXPECT_FALSE(backoff(in, base::Context::background(), 0));
    const base::Error why = base::Error::make("cerrando");
    auto scope = base::withCancel(base::Context::background());
    scope.cancel(why);
    EXPECT_TRUE(backoff(in, scope.ctx, 0).is(why));
    in.Options.retryDelay = nullptr;
    EXPECT_TRUE(backoff(in, scope.ctx, 3).is(why));  // 8 s, but the context has ended
}

TEST(SlotFiles, ParentsAndStat) {
    TempFolder dir;
    Installer in = openIn(dir);
    ASSERT_FALSE(slotParents(in, "a/b/c/file.bin"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/c"));
    EXPECT_FALSE(slotParents(in, "a/b/c/other.bin"));
    EXPECT_FALSE(slotParents(in, "top.bin"));
    dir.put("f", "x");
    EXPECT_TRUE(slotParents(in, "f/inner.bin").is(errUpdateRejected));

    auto missing = slotStat(in, "a/nothing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto file = slotStat(in, "f");
    ASSERT_TRUE(file && file->has_value());
    EXPECT_EQ((*file)->size, 1u);
    EXPECT_TRUE(slotStat(in, "a/b").error().is(errUpdateRejected));
}

TEST(SlotFiles, OpenRefusesFoldersAndSecondLinks) {
    TempFolder dir;
    Installer in = openIn(dir);
    dir.put("one.bin", "uno");
    dir.put("two.bin", "dos");
    fs::create_hard_link(dir.path() / "two.bin", dir.path() / "two-again.bin");
    fs::create_directories(dir.path() / "folder");

    struct Case {
        const char* path;
        bool lease;
        bool ok;
        base::Error is;
    } cases[] = {
        {"one.bin", false, true, {}},
        {"one.bin", true, true, {}},
        {"folder", false, false, errUpdateRejected},
        {"two.bin", false, false, errUpdateRejected},
        {"two.bin", true, false, errUpdateRejected},
        {"missing.bin", false, false, base::errNotFound},
    };
    for (const Case& c : cases) {
        auto f = slotOpen(in, c.path, nullptr, c.lease);
        ASSERT_EQ(f.has_value(), c.ok) << c.path << " lease=" << c.lease;
        if (c.ok) {
            auto bytes = f->readUpTo(100);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(*bytes, "uno");
        } else {
            EXPECT_TRUE(f.error().is(c.is)) << c.path << ": " << f.error().text();
        }
    }
}

TEST(SlotFiles, RemoveFilesOnly) {
    TempFolder dir;
    Installer in = openIn(dir);
    dir.put("gone.bin", "x");
    EXPECT_FALSE(slotRemove(in, "gone.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "gone.bin"));
    EXPECT_FALSE(slotRemove(in, "gone.bin"));  // missing: nothing to do
    fs::create_directories(dir.path() / "folder");
    EXPECT_TRUE(slotRemove(in, "folder").is(errUpdateRejected));
    EXPECT_TRUE(fs::exists(dir.path() / "folder"));
}

TEST(SlotFiles, RemoveTreeWith) {
    TempFolder dir;
    Installer in = openIn(dir);
    dir.put("t/a.bin", "a");
    dir.put("t/sub/b.bin", "b");
    dir.put("t/sub/deeper/c.bin", "c");
    fs::create_directories(dir.path() / "t/empty");
    std::vector<std::string> removed;
    auto remover = [&](std::string_view p) {
        removed.emplace_back(p);
        return slotRemove(in, p);
    };
    ASSERT_FALSE(slotRemoveTreeWith(in, "t", remover));
    EXPECT_FALSE(fs::exists(dir.path() / "t"));
    EXPECT_EQ(removed.size(), 3u);
    EXPECT_FALSE(slotRemoveTreeWith(in, "t", remover));  // missing: nothing

    // A file is handed to the remover as it is.
    dir.put("single.bin", "s");
    ASSERT_FALSE(slotRemoveTreeWith(in, "single.bin", remover));
    EXPECT_FALSE(fs::exists(dir.path() / "single.bin"));

    dir.put("u/a.bin", "a");
    const base::Error why = base::Error::make("parado");
    auto scope = base::withCancel(base::Context::background());
    scope.cancel(why);
    in.Context = scope.ctx;
    EXPECT_TRUE(slotRemoveTreeWith(in, "u", remover).is(why));
    EXPECT_TRUE(fs::exists(dir.path() / "u/a.bin"));
}

TEST(SlotFiles, WriteReplacesDurably) {
    TempFolder dir;
    Installer in = openIn(dir);
    fs::create_directories(dir.path() / ".update");
    ASSERT_FALSE(slotWrite(in, ".update/state.json", "uno"));
    EXPECT_EQ(dir.get(".update/state.json"), "uno");
    dir.put(".update/state.json.tmp", "resto de un corte");
    ASSERT_FALSE(slotWrite(in, ".update/state.json", "dos"));
    EXPECT_EQ(dir.get(".update/state.json"), "dos");
    EXPECT_FALSE(fs::exists(dir.path() / ".update/state.json.tmp"));
#ifndef _WIN32
    EXPECT_EQ(fs::status(dir.path() / ".update/state.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif

    fs::create_hard_link(dir.path() / ".update/state.json", dir.path() / "linked.json");
    EXPECT_TRUE(slotWrite(in, ".update/state.json", "tres").is(errUpdateRejected));
    EXPECT_EQ(dir.get(".update/state.json"), "dos");
    EXPECT_FALSE(fs::exists(dir.path() / ".update/state.json.tmp"));
}

TEST(SlotFiles, WriteSyncedIsExclusiveAndJoinsStepErrors) {
    TempFolder dir;
    Installer in = openIn(dir);
    dir.put("taken.bin", "x");
    EXPECT_TRUE(slotWriteSynced(in, "taken.bin", [](OpenFile&) { return base::Error(); }).is(base::errExists));
    const base::Error stepErr = base::Error::make("paso fallido");
    EXPECT_TRUE(slotWriteSynced(in, "new.bin", [&](OpenFile&) { return stepErr; }).is(stepErr));
    ASSERT_FALSE(slotWriteSynced(in, "ok.bin", [](OpenFile& f) { return f.writeAll("hecho"); }));
    EXPECT_EQ(dir.get("ok.bin"), "hecho");
}

TEST(SlotFiles, WriteAssetChecksCountAndDigest) {
    const std::string body = "contenido del archivo de prueba";
    struct Case {
        const char* name;
        std::string source;
        slotAsset want;
        bool ok;
    } cases[] = {
        {"exact", body, assetOf(body), true},
        {"empty", "", assetOf(""), true},
        {"one byte short", body.substr(1), assetOf(body), false},
        {"one byte long", body + "!", assetOf(body), false},
        {"other digest", std::string(body.size(), 'x'), assetOf(body), false},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        Installer in = openIn(dir);
        stringReader src(c.source);
        auto fp = slotWriteAsset(in, in.ctx(), "staged.bin", src, c.want);
        ASSERT_EQ(fp.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(dir.get("staged.bin"), c.source) << c.name;
            auto f = slotOpen(in, "staged.bin");
            ASSERT_TRUE(f);
            EXPECT_EQ(*fp, fileFingerprint(*f)) << c.name;
        } else {
            EXPECT_TRUE(fp.error().is(errUpdateRejected)) << c.name << ": " << fp.error().text();
        }
    }
}

TEST(SlotFiles, HashAndExpected) {
    TempFolder dir;
    Installer in = openIn(dir);
    const std::string body = "bytes medidos";
    dir.put("f.bin", body);
    {
        auto f = slotOpen(in, "f.bin");
        ASSERT_TRUE(f);
        auto got = slotHash(in, *f);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, assetOf(body));
        EXPECT_EQ(in.Counters.HashBytes, static_cast<std::int64_t>(body.size()));
    }
    struct Case {
        const char* name;
        std::optional<slotAsset> want;
        bool useFingerprint;
        bool ok;
        std::int64_t hits, hashed;
    } cases[] = {
        {"known fingerprint", assetOf("no importa"), true, true, 1, 0},
        {"hashed", assetOf(body), false, true, 0, static_cast<std::int64_t>(body.size())},
        {"other content", assetOf("otro"), false, false, 0, static_cast<std::int64_t>(body.size())},
        {"no asset", std::nullopt, true, false, 0, 0},
    };
    for (const Case& c : cases) {
        in.Counters.HashBytes = 0;
        in.Counters.CacheHits = 0;
        auto f = slotOpen(in, "f.bin");
        ASSERT_TRUE(f);
        const std::string fp = c.useFingerprint ? fileFingerprint(*f) : "";
        base::Error err = slotExpected(in, *f, c.want, fp);
        EXPECT_EQ(!err, c.ok) << c.name << ": " << err.text();
        if (err) {
            EXPECT_TRUE(err.is(errUpdateRejected)) << c.name;
        }
        EXPECT_EQ(in.Counters.CacheHits, c.hits) << c.name;
        EXPECT_EQ(in.Counters.HashBytes, c.hashed) << c.name;
    }
}

TEST(SlotFiles, MeasureUsesCacheOnlyUnderItsConditions) {
    const std::string body = "contenido vivo";
    struct Case {
        const char* name;
        bool expect, full, withCache, trusted, sameFingerprint, sameSha;
        bool hit;
    } cases[] = {
        {"all conditions", true, false, true, false, true, true, true},
        {"no expected asset", false, false, true, false, true, true, false},
        {"full verification", true, true, true, false, true, true, false},
        {"no cache", true, false, false, false, true, true, false},
        {"trusted entry", true, false, true, true, true, true, false},
        {"other fingerprint", true, false, true, false, false, true, false},
        {"other sha256", true, false, true, false, true, false, false},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        Installer in = openIn(dir);
        in.Options.FullVerification = c.full;
        dir.put("data/live.bin", body);
        std::string fp;
        {
            auto f = slotOpen(in, "./data/live.bin");
            ASSERT_TRUE(f);
            fp = fileFingerprint(*f);
        }
        ASSERT_FALSE(fp.empty());
        measurementCache cache;
        const std::string cachedSha = c.sameSha ? sha256Hex(body) : std::string(64, 'e');
        const measurement before{c.sameFingerprint ? fp : fp + "0", cachedSha, c.trusted};
        cache.entries["./data/live.bin"] = before;
        std::optional<slotAsset> want;
        if (c.expect) want = assetOf(body);

        auto got = slotMeasure(in, "./data/live.bin", want, nullptr, c.withCache ? &cache : nullptr);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(got->fingerprint, fp) << c.name;
        EXPECT_EQ(in.Counters.CacheHits, c.hit ? 1 : 0) << c.name;
        EXPECT_EQ(in.Counters.HashBytes, c.hit ? 0 : static_cast<std::int64_t>(body.size())) << c.name;
        ASSERT_TRUE(got->content) << c.name;
        if (c.hit) {
            EXPECT_EQ(*got->content, *want) << c.name;
            EXPECT_FALSE(cache.dirty) << c.name;
        } else {
            EXPECT_EQ(*got->content, assetOf(body)) << c.name;
            if (c.withCache) {
                // The hash is remembered for the next pass, untrusted.
                const measurement now{fp, sha256Hex(body), false};
                EXPECT_EQ(cache.entries["./data/live.bin"], now) << c.name;
                EXPECT_EQ(cache.dirty, now != before) << c.name;
            }
        }
    }
}

TEST(SlotFiles, MeasureMissingAndRefused) {
    TempFolder dir;
    Installer in = openIn(dir);
    auto missing = slotMeasure(in, "./nothing.bin", assetOf("x"), nullptr, nullptr);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->content);
    EXPECT_TRUE(missing->fingerprint.empty());
    fs::create_directories(dir.path() / "folder");
    EXPECT_TRUE(slotMeasure(in, "./folder", std::nullopt, nullptr, nullptr).error().is(errUpdateRejected));
}

TEST(SlotFiles, MeasureRefusesFileChangedWhileHashed) {
    TempFolder dir;
    Installer in = openIn(dir);
    dir.put("moving.bin", std::string(1000, 'm'));
    hookClock clock;
    auto scope = base::withTimeout(base::Context::background(clock), std::chrono::hours(1));
    in.Context = scope.ctx;
    measurementCache cache;
    // Touched when the hash asks the context before its first read.
    std::atomic<bool> touched{false};
    clock.hook = [&] {
        if (touched.exchange(true)) return;
        const fs::path p = dir.path() / "moving.bin";
        fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(30));
    };
    auto got = slotMeasure(in, "moving.bin", std::nullopt, nullptr, &cache);
    EXPECT_TRUE(touched.load());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errUpdateRejected));
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_FALSE(cache.dirty);
}

TEST(SlotFiles, RenameReturnsHandleFingerprint) {
    TempFolder dir;
    Installer in = openIn(dir);
    dir.put("s/new.bin", "nuevo");
    dir.put("live/old.bin", "viejo");
    auto f = slotOpen(in, "s/new.bin");
    ASSERT_TRUE(f);
    auto fp = slotRename(in, *f, "s/new.bin", "live/old.bin");
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_FALSE(fp->empty());
    EXPECT_EQ(dir.get("live/old.bin"), "nuevo");
    EXPECT_FALSE(fs::exists(dir.path() / "s/new.bin"));
    EXPECT_EQ(*fp, fileFingerprint(*f));

    // A source that gained a second name is refused after the move.
    dir.put("s/twice.bin", "doble");
    fs::create_hard_link(dir.path() / "s/twice.bin", dir.path() / "s/alias.bin");
    auto t = slotOpen(in, "s/alias.bin");
    ASSERT_FALSE(t);  // slotOpen already refuses it
    auto raw = in.Root.openRead("s/twice.bin");
    ASSERT_TRUE(raw);
    EXPECT_TRUE(slotRename(in, *raw, "s/twice.bin", "live/twice.bin").error().is(errUpdateRejected));
}

}  // namespace
}  // namespace orvelplan

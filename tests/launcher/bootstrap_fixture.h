// For the self-replacement tests: an installation running release 40 with a
// prepared transaction to 41 that replaces Vuro.exe, and fake processes,
// parent handle and clock for the hand-over's operations.
//
// The helper opens the engine as the launcher does, on the system clock, so
// the catalogs here are dated around the real time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "launcher/update/bootstrap.h"
#include "launcher/update/updater.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/slot/slot_recover.h"
#include "tests/orvelplan/activation_fixture.h"
#include "tests/orvelplan/transaction_fixture.h"

namespace launcher::boottest {

namespace fs = std::filesystem;
using orvelplan::testing::Files;
using orvelplan::testing::Tree;

inline const std::string kCatalogURL = "https://cdn.example/.release.json";

inline Tree treeOf(const Files& files) {
    return Tree(files.begin(), files.end());
}

struct SelfUpdateFolder : orvelplan::testing::GameFolder {
    Files files40 = orvelplan::testing::activation::v40();
    Files files41 = orvelplan::testing::activation::v41(true);
    orvelplan::Manifest m40, m41;
    orvelplan::slotPlan plan;

    SelfUpdateFolder() : GameFolder("vuro-boot") {
        clock.setWall(std::chrono::system_clock::now());
        m40 = current(release(40, files40));
        activate(m40, files40);
        m41 = current(release(41, files41));
        http->answers[kCatalogURL] = {200, orvelplan::testing::signManifest(m41)};
        orvelplan::prepareOutcome out =
            orvelplan::PrepareSlotFromOrigin(in, base::Context::background(clock), kCatalogURL);
        EXPECT_FALSE(out.err) << out.err.text();
        if (in.slotPrepared) plan = *in.slotPrepared;
        EXPECT_NE(plan.selfChange(), nullptr);
    }

    // The catalog dated around the real time.
    orvelplan::Manifest current(orvelplan::Manifest m) const {
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        m.issued_at = now - 3600;
        m.expires_at = now + 7 * 86400;
        return m;
    }

    base::Path root() const { return dir.path(); }
    orvelplan::Active next() const { return orvelplan::Active{".", plan.next.anchor}; }
    orvelplan::Active previous() const { return orvelplan::Active{".", plan.previous.anchor}; }

    // How the launcher would open this folder's engine.
    updaterSettings settings() const {
        updaterSettings s;
        const orvelplan::PublicKey key = orvelplan::testing::testPublic();
        s.publicKeyHex = base::hexEncode(std::span<const std::uint8_t>(key.data(), key.size()));
        s.releaseURL = kCatalogURL;
        s.origins = "https://cdn.example";
        s.build = 15;
        return s;
    }

    // The self transaction activated up to the new launcher's confirmation,
    // as a new launcher started with --boot-health finds it.
    void stopAtAcknowledge() {
        in.Options.Fault = [](std::string_view p) {
            return p == "slot-ack" ? orvelplan::testing::activation::kStop : base::Error();
        };
        base::Error err = orvelplan::Activate(in, ".", plan.next.anchor.sequence, plan.next.anchor.digest, true,
                                              [] { return base::Error(); });
        in.Options.Fault = nullptr;
        ASSERT_TRUE(err.is(orvelplan::testing::activation::kStop)) << err.text();
    }
    // What the helper does once the health file is there: the commit and
    // the end of the transaction.
    void commitPending() {
        ASSERT_FALSE(orvelplan::slotWriteJournal(
            in, {orvelplan::kJournalSchema, plan.id, std::string(orvelplan::kJournalCommit), true}));
        base::Error err = orvelplan::Recover(in);
        ASSERT_FALSE(err) << err.text();
    }

    Tree game() const { return orvelplan::testing::gameTree(dir.path()); }
    bool has(std::string_view rel) const { return fs::exists(dir.path() / rel); }
    std::optional<orvelplan::slotDecision> journal() {
        auto j = orvelplan::slotReadJournal(in);
        EXPECT_TRUE(j) << j.error().text();
        return j ? *j : std::nullopt;
    }
    // Names in .update starting with prefix.
    std::vector<std::string> storeNames(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path() / orvelplan::store::kFolder)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(prefix)) out.push_back(name);
        }
        return out;
    }
};

// A started process whose state a test decides.
class fakeProcess : public processHandle {
public:
    fakeProcess(processId pid, std::function<base::Result<std::uint32_t>()> state)
        : pid_(pid), state_(std::move(state)) {}
    processId pid() const override { return pid_; }
    base::Result<std::uint32_t> poll() override { return state_(); }
    base::Result<std::uint32_t> exitCode() override { return 0u; }

private:
    processId pid_;
    std::function<base::Result<std::uint32_t>()> state_;
};

// The hand-over's operations over fakes: every wait moves the manual clock
// instead of passing real time, and everything asked is recorded.
struct FakeSystem {
    base::ManualClock clock;
    std::vector<processStart> started;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::vector<std::string> logs;
    std::vector<std::intptr_t> closedParents;
    std::vector<std::chrono::milliseconds> parentWaits;
    int lockCalls = 0;

    // What a started process does at its start (the new launcher writing
    // its health file, say); its id.
    std::function<base::Result<processId>(const processStart&)> onStart = [](const processStart&) {
        return base::Result<processId>(4100);
    };
    // The state every started process polls as.
    std::function<base::Result<std::uint32_t>()> processState = [] {
        return base::Result<std::uint32_t>(kWaitTimeout);
    };
    // The launchers the system runs, and the ones ended (pid, creation time).
    std::vector<launcherProcess> launchers;
    std::vector<std::pair<processId, fileTime>> ended;
    std::function<base::Result<bool>(processId, fileTime)> onEnd = [](processId, fileTime) {
        return base::Result<bool>(true);
    };
    static constexpr fileTime kBorn = 133000000000000000;  // this process's creation time
    // Whether the parent has ended after a wait; by default at once.
    std::function<base::Result<bool>()> parentEnded = [] { return base::Result<bool>(true); };
    // Runs before every pause (the other side's work in the meantime).
    std::function<void()> onSleep;
    std::function<base::Result<orvelplan::InstallLock>(const base::Path&)> lock = [](const base::Path& root) {
        return orvelplan::installLock(root);
    };
    base::Path exe;
    std::string nonce = "0123456789abcdef";

    base::MonoTime now() const { return clock.monoNow(); }

    bootstrapOps ops(const updaterSettings& settings) {
        bootstrapOps o;
        o.update.settings = settings;
        o.update.checkClosed = [](const base::Path&) { return base::Error(); };
        o.update.installLock = [this](const base::Path& root) {
            ++lockCalls;
            return lock(root);
        };
        o.start = [this](const processStart& s) -> base::Result<processHandlePtr> {
            started.push_back(s);
            auto pid = onStart(s);
            if (!pid) return base::fail(pid.error());
            return std::make_unique<fakeProcess>(*pid, [this] { return processState(); });
        };
        o.waitParent = [this](std::intptr_t, std::chrono::milliseconds timeout) -> base::Result<bool> {
            parentWaits.push_back(timeout);
            auto ended = parentEnded();
            if (ended && !*ended) clock.advance(timeout);
            return ended;
        };
        o.closeParent = [this](std::intptr_t h) { closedParents.push_back(h); };
        o.pid = [] { return processId{4242}; };
        o.born = [] { return base::Result<fileTime>(kBorn); };
        o.launchers = [this] { return base::Result<std::vector<launcherProcess>>(launchers); };
        o.endSuspended = [this](processId pid, fileTime born) {
            ended.emplace_back(pid, born);
            return onEnd(pid, born);
        };
        o.randomHex = [this](std::size_t n) -> base::Result<std::string> {
            if (n == 8) return nonce;
            return orvelplan::randomHex(n);
        };
        o.executable = [this] { return base::Result<base::Path>(exe); };
        o.clock = &clock;
        o.sleep = [this](std::chrono::nanoseconds d) {
            sleeps.push_back(d);
            if (onSleep) onSleep();
            clock.advance(d);
        };
        o.log = [this](std::string_view line) { logs.emplace_back(line); };
        return o;
    }
};

}  // namespace launcher::boottest

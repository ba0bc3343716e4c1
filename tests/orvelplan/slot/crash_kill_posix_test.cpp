// Activation killed outright: a child process activates a prepared
// transaction and is killed with SIGKILL at a random moment (sometimes again
// while recovering); whatever moment it was, recovery must leave exactly the
// release before or exactly the release after. Whatever the random moments,
// each kind is also killed at least once with its journal written, and once
// more while that journal is being recovered.
//
// VURO_CRASH_TRIALS sets the number of trials (a few by default, hundreds
// for a thorough run); VURO_CRASH_SEED repeats a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "tests/orvelplan/transaction_fixture.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using Clock = std::chrono::steady_clock;

constexpr int kBulkFiles = 120;

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// When to kill a child: after a delay, or once a condition holds (then
// after a further delay); never when neither is given.
struct killPlan {
    std::optional<std::chrono::microseconds> after;
    std::function<bool()> when;
};

// Runs work in a child process and kills it with SIGKILL as planned.
// Returns true when the child was killed before it finished.
template <class Work>
bool runChild(Work work, const killPlan& plan) {
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool ok = work();
        ::_exit(ok ? 0 : 1);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) return false;
    int status = 0;
    bool reaped = false;
    if (plan.when) {
        // Poll for the condition while the child runs; a child that ends
        // first is not killed.
        while (!plan.when()) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    if (!reaped && (plan.when || plan.after)) {
        if (plan.after) std::this_thread::sleep_for(*plan.after);
        ::kill(pid, SIGKILL);
    }
    if (!reaped) {
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
    return false;
}

template <class Work>
bool runChild(Work work, std::optional<std::chrono::microseconds> killAfter) {
    return runChild(work, killPlan{killAfter, nullptr});
}

TEST(CrashKill, RandomKillsRecoverToOneSide) {
    const int trials = envInt("VURO_CRASH_TRIALS", 16);
    const unsigned seed = static_cast<unsigned>(envInt("VURO_CRASH_SEED", static_cast<int>(std::random_device{}())));
    std::mt19937 rng(seed);
    std::cout << "seed " << seed << ", " << trials << " trials\n";

    // How long an uninterrupted activation takes in a child, per kind (the
    // quickest of three runs).
    std::map<TxKind, std::chrono::microseconds> span;
    for (TxKind kind : {TxKind::update, TxKind::selfUpdate}) {
        span[kind] = std::chrono::microseconds::max();
        for (int run = 0; run < 3; ++run) {
            Transaction t(kind, kBulkFiles);
            const auto start = Clock::now();
            EXPECT_FALSE(runChild([&] { return !t.run(); }, std::nullopt));
            span[kind] = std::min(span[kind], std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
            EXPECT_EQ(consistentSide(t), "next");
        }
    }

    std::map<std::string, int> tally;
    std::map<std::string, int> seen;  // "<kind>: <what happened>", whatever the side
    // One trial: the activation killed as planned and, when it left a
    // journal and recoveryKill is set, the first recovery killed as well.
    using planFor = std::function<killPlan(const std::filesystem::path& journal)>;
    auto trial = [&](int number, TxKind kind, const planFor& plan, bool recoveryKill, std::mt19937& rng) {
        Transaction t(kind, kBulkFiles);
        const std::filesystem::path journal = t.dir.path() / ".update/journal.json";
        const bool killed = runChild([&] { return !t.run(); }, plan(journal));

        std::string how = !killed ? "finished" : std::filesystem::exists(journal) ? "killed with journal" : "killed without journal";
        if (killed && std::filesystem::exists(journal) && recoveryKill) {
            std::uniform_int_distribution<long> again(0, span[kind].count() / 2);
            if (runChild([&] { return !Recover(t.in); }, std::chrono::microseconds(again(rng)))) how += ", recovery killed";
        }
        base::Error err = Recover(t.in);
        ASSERT_FALSE(err) << "trial " << number << " (" << kindName(kind) << "): " << err.text();
        const std::string side = consistentSide(t);
        ASSERT_TRUE(side == "previous" || side == "next") << "trial " << number << " (" << kindName(kind) << "): " << side;
        const Tree store = readTree(t.dir.path(), true);
        ASSERT_FALSE(Recover(t.in));
        ASSERT_EQ(readTree(t.dir.path(), true), store) << "trial " << number << ": a second recovery changed the folder";
        ++tally[std::string(kindName(kind)) + ": " + how + " -> " + side];
        ++seen[std::string(kindName(kind)) + ": " + how];
        if (std::getenv("VURO_CRASH_VERBOSE")) std::cout << kindName(kind) << ": " << how << " -> " << side << "\n";
    };

    for (int n = 0; n < trials; ++n) {
        const TxKind kind = n % 2 ? TxKind::selfUpdate : TxKind::update;
        std::uniform_int_distribution<long> when(0, span[kind].count() * 6 / 5);
        // Half the interrupted ones are interrupted again while recovering.
        const std::chrono::microseconds at(when(rng));
        trial(n, kind, [at](const std::filesystem::path&) { return killPlan{at, nullptr}; }, n % 4 < 2, rng);
        if (::testing::Test::HasFatalFailure()) return;
    }

    // Random moments may all miss the journal's window in a short run: make
    // sure each kind was killed inside it, and killed again while recovering,
    // by waiting for the journal to appear before the kill.
    int extra = trials;
    for (TxKind kind : {TxKind::update, TxKind::selfUpdate}) {
        for (bool recoveryKill : {false, true}) {
            const std::string want =
                std::string(kindName(kind)) + (recoveryKill ? ": killed with journal, recovery killed" : ": killed with journal");
            for (int attempt = 0; attempt < 20 && seen[want] == 0; ++attempt) {
                std::uniform_int_distribution<long> after(0, span[kind].count() / 4);
                const std::chrono::microseconds at(after(rng));
                auto onJournal = [at](const std::filesystem::path& journal) {
                    return killPlan{at, [journal] { return std::filesystem::exists(journal); }};
                };
                trial(extra++, kind, onJournal, recoveryKill, rng);
                if (::testing::Test::HasFatalFailure()) return;
            }
            EXPECT_GT(seen[want], 0) << "no trial ended as \"" << want << "\"";
        }
    }
    for (const auto& [outcome, n] : tally) std::cout << n << "\t" << outcome << "\n";
}

}  // namespace
}  // namespace orvelplan

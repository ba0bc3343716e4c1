// Activation killed outright: a child process activates a prepared
// transaction and is killed with SIGKILL at a random moment (sometimes again
// while recovering); whatever moment it was, recovery must leave exactly the
// release before or exactly the release after.
//
// VURO_CRASH_TRIALS sets the number of trials (a few by default, hundreds
// for a thorough run); VURO_CRASH_SEED repeats a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "transaction_fixture.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using Clock = std::chrono::steady_clock;

constexpr int kBulkFiles = 120;

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Runs work in a child process; with a delay, kills it with SIGKILL then.
// Returns true when the child was killed before it finished.
template <class Work>
bool runChild(Work work, std::optional<std::chrono::microseconds> killAfter) {
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool ok = work();
        ::_exit(ok ? 0 : 1);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) return false;
    if (killAfter) {
        std::this_thread::sleep_for(*killAfter);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
    return false;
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
    for (int trial = 0; trial < trials; ++trial) {
        const TxKind kind = trial % 2 ? TxKind::selfUpdate : TxKind::update;
        Transaction t(kind, kBulkFiles);
        const std::string journal = (t.dir.path() / ".update/journal.json").string();
        std::uniform_int_distribution<long> when(0, span[kind].count() * 6 / 5);
        const std::chrono::microseconds at(when(rng));
        const bool killed = runChild([&] { return !t.run(); }, at);

        std::string how = !killed ? "finished" : std::filesystem::exists(journal) ? "killed with journal" : "killed without journal";
        // Half the interrupted ones are interrupted again while recovering.
        if (killed && std::filesystem::exists(journal) && trial % 4 < 2) {
            std::uniform_int_distribution<long> again(0, span[kind].count() / 2);
            if (runChild([&] { return !Recover(t.in); }, std::chrono::microseconds(again(rng)))) how += ", recovery killed";
        }
        base::Error err = Recover(t.in);
        ASSERT_FALSE(err) << "trial " << trial << " (" << kindName(kind) << ", " << at.count() << " us): " << err.text();
        const std::string side = consistentSide(t);
        ASSERT_TRUE(side == "previous" || side == "next")
            << "trial " << trial << " (" << kindName(kind) << ", killed after " << at.count() << " us): " << side;
        const Tree store = readTree(t.dir.path(), true);
        ASSERT_FALSE(Recover(t.in));
        ASSERT_EQ(readTree(t.dir.path(), true), store) << "trial " << trial << ": a second recovery changed the folder";
        ++tally[std::string(kindName(kind)) + ": " + how + " -> " + side];
        if (std::getenv("VURO_CRASH_VERBOSE")) std::cout << at.count() << "/" << span[kind].count() << " us: " << how << " -> " << side << "\n";
    }
    for (const auto& [outcome, n] : tally) std::cout << n << "\t" << outcome << "\n";
}

}  // namespace
}  // namespace orvelplan

// Crash safety of slot transactions: every kind of transaction is stopped at
// every durable step it passes, then recovered (itself stopped at every step
// recovery passes, and again and again at its first step), and the folder
// must come out as exactly the release before or exactly the release after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "base/error.h"
#include "tests/orvelplan/transaction_fixture.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using base::Error;

const Error errInjected = Error::make("fallo inyectado");

#ifdef _WIN32
// Under Wine every file operation is a round trip to the wine server: the
// Windows run proves the moves of a plain update and of a launcher change,
// each stop followed by a clean recovery; the exhaustive sweep runs natively.
constexpr bool kSweepRecovery = false;
#else
constexpr bool kSweepRecovery = true;
#endif

// A Fault hook that records every checkpoint and fails at one of them: the
// one named, or the call with the given index.
struct Injector {
    std::vector<std::string> seen;
    std::string failAt;
    int failCall = -1;
    bool fired = false;

    std::function<Error(std::string_view)> hook() {
        return [this](std::string_view point) -> Error {
            const int call = static_cast<int>(seen.size());
            seen.emplace_back(point);
            if (!fired && (point == failAt || call == failCall)) {
                fired = true;
                return errInjected;
            }
            return Error();
        };
    }
};

struct Row {
    std::string checkpoint;
    std::string outcome;         // after a clean recovery
    std::size_t recoveryPoints;  // checkpoints a clean recovery passed
    int faultedRecoveries = 0;   // recoveries stopped at one of them, then finished
    int chainedRecoveries = 0;   // recoveries stopped at their first step in a row
    std::vector<std::string> problems;
};

// A folder stopped at checkpoint `at` of its transaction.
std::unique_ptr<Transaction> stoppedAt(TxKind kind, const std::string& at) {
    auto t = std::make_unique<Transaction>(kind);
    t->in.Options.MoveWorkers = 1;  // the same state every time
    Injector inj;
    inj.failAt = at;
    t->in.Options.Fault = inj.hook();
    Error err = t->run();
    t->in.Options.Fault = nullptr;
    EXPECT_TRUE(err.is(errInjected)) << at << ": " << err.text();
    return t;
}

// After the folder was recovered: the expected side, and a further recovery changes nothing.
void judge(Transaction& t, const std::string& want, const std::string& what, Row& row) {
    const std::string side = consistentSide(t);
    if (side != want) row.problems.push_back(what + ": " + side + " (expected " + want + ")");
    const Tree store = readTree(t.dir.path(), true);
    if (Error err = Recover(t.in)) row.problems.push_back(what + ": second recovery: " + err.text());
    if (readTree(t.dir.path(), true) != store) row.problems.push_back(what + ": second recovery changed the folder");
}

void appendMatrix(TxKind kind, const std::vector<Row>& rows) {
    std::ostringstream out;
    for (const Row& r : rows) {
        out << "| " << kindName(kind) << " | " << r.checkpoint << " | " << r.outcome << " | " << r.recoveryPoints
            << " | " << r.faultedRecoveries << " | " << r.chainedRecoveries << " | "
            << (r.problems.empty() ? "consistent" : "INCONSISTENT") << " |\n";
    }
    std::cout << out.str();
    if (const char* path = std::getenv("VURO_CRASH_MATRIX")) {
        std::ofstream(path, std::ios::app) << out.str();
    }
}

class CrashMatrix : public ::testing::TestWithParam<TxKind> {};

TEST_P(CrashMatrix, EveryCheckpointRecoversToOneSide) {
    const TxKind kind = GetParam();

    // The uninterrupted transaction: its checkpoints, and where it ends.
    std::vector<std::string> points;
    {
        Transaction t(kind);
        ASSERT_FALSE(t.plan.id.empty());
        t.in.Options.MoveWorkers = 1;
        Injector inj;
        t.in.Options.Fault = inj.hook();
        Error err = t.run();
        ASSERT_FALSE(err) << err.text();
        points = inj.seen;
        EXPECT_EQ(consistentSide(t), "next");
        auto next = loadSlotCatalog(t.in, t.plan.next.anchor, false);
        ASSERT_TRUE(next);
        EXPECT_TRUE(treeIsCatalog(gameTree(t.dir.path()), *next));
        if (kind != TxKind::repair) {
            auto previous = loadSlotCatalog(t.in, t.plan.previous.anchor, false);
            ASSERT_TRUE(previous);
            EXPECT_TRUE(treeIsCatalog(t.before, *previous));
        }
        EXPECT_NE(t.before, t.after);
    }
    auto commit = std::find(points.begin(), points.end(), "slot-journal-commit");
    ASSERT_NE(commit, points.end());
    const std::size_t decided = static_cast<std::size_t>(commit - points.begin());
    // Per-file steps are among them.
    EXPECT_TRUE(std::any_of(points.begin(), points.end(), [](const std::string& p) { return p.starts_with("slot-install:"); }));

    std::vector<Row> rows;
    for (std::size_t k = 0; k < points.size(); ++k) {
        Row row;
        row.checkpoint = points[k];
        const std::string want = k >= decided ? "next" : "previous";

        // Every try below starts from a copy of the same stopped folder.
        auto stopped = stoppedAt(kind, points[k]);

        // A clean recovery, recording the steps it passes.
        std::vector<std::string> recoverySteps;
        {
            Transaction t(*stopped, true);
            Injector inj;
            t.in.Options.Fault = inj.hook();
            Error err = Recover(t.in);
            t.in.Options.Fault = nullptr;
            if (err) row.problems.push_back("recovery: " + err.text());
            recoverySteps = inj.seen;
            row.outcome = consistentSide(t);
            judge(t, want, "clean", row);
        }
        row.recoveryPoints = recoverySteps.size();

        // Recovery itself stopped at each of its steps, then finished.
        for (std::size_t j = 0; kSweepRecovery && j < recoverySteps.size(); ++j) {
            Transaction t(*stopped, true);
            Injector inj;
            inj.failCall = static_cast<int>(j);
            t.in.Options.Fault = inj.hook();
            Error err = Recover(t.in);
            t.in.Options.Fault = nullptr;
            if (!err.is(errInjected)) {
                row.problems.push_back("recovery stopped at " + recoverySteps[j] + ": " + err.text());
            }
            if (Error again = Recover(t.in)) row.problems.push_back("recovery after " + recoverySteps[j] + ": " + again.text());
            judge(t, want, "after stopping recovery at " + recoverySteps[j], row);
            ++row.faultedRecoveries;
        }

        // Recovery stopped again and again, each time at the first step it
        // had not been stopped at yet, until it has nothing left to do.
        if (kSweepRecovery) {
            Transaction t(*stopped, true);
            std::set<std::string> failed;
            for (std::size_t attempt = 0; attempt <= recoverySteps.size() + 1; ++attempt) {
                bool stop = false;
                t.in.Options.Fault = [&](std::string_view point) -> Error {
                    if (stop || !failed.insert(std::string(point)).second) return Error();
                    stop = true;
                    return errInjected;
                };
                Error err = Recover(t.in);
                t.in.Options.Fault = nullptr;
                if (!err) break;
                if (!err.is(errInjected)) {
                    row.problems.push_back("chained recovery: " + err.text());
                    break;
                }
                ++row.chainedRecoveries;
            }
            judge(t, want, "chained", row);
        }

        for (const std::string& p : row.problems) ADD_FAILURE() << kindName(kind) << " at " << row.checkpoint << ": " << p;
        rows.push_back(std::move(row));
    }
    appendMatrix(kind, rows);
}

#ifdef _WIN32
const TxKind kKinds[] = {TxKind::update, TxKind::selfUpdate};
#else
const TxKind kKinds[] = {TxKind::update, TxKind::selfUpdate, TxKind::repair, TxKind::rollback,
                         TxKind::rollbackOfRollback};
#endif

INSTANTIATE_TEST_SUITE_P(Kinds, CrashMatrix, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<TxKind>& info) { return std::string(kindName(info.param)); });

}  // namespace
}  // namespace orvelplan

// Windows only, run under Wine: a player's files that carry the read-only
// attribute, taken through whole transactions. The engine moves them into
// its transaction folders (backups keep the attribute), removes them from
// there later and replaces them in the game folder; none of that may leave
// the installation unable to update.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/slot/slot_retention.h"
#include "orvelplan/slot/slot_stage.h"
#include "orvelplan/slot/verify_release.h"
#include "tests/orvelplan/activation_fixture.h"
#include "tests/orvelplan/readonly_windows.h"
#include "tests/orvelplan/transaction_fixture.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using base::Error;
namespace fs = std::filesystem;

// The read-only files below a folder, relative to it.
std::vector<std::string> readOnlyBelow(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && isReadOnly(e.path())) out.push_back(fs::relative(e.path(), root).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Clears the attribute on whatever a failed test leaves behind, so the
// temporary folder can be removed.
struct WritableOnExit {
    fs::path root;
    ~WritableOnExit() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            DWORD a = attributesOf(it->path());
            if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
                SetFileAttributesW(it->path().wstring().c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
            }
        }
    }
};

const Files kV42 = {
    {"Vuro.exe", "lanzador 40"},
    {"quorin/config.ini", "[juego]\nventana=2\n"},
    {"data/keep.dat", "se queda"},
    {"data/new.dat", "nuevo 42"},
};

struct Player : GameFolder {
    Manifest m40 = release(40, kRelease40);
    Manifest m41 = release(41, release41(false));
    Manifest m42 = release(42, kV42);
    WritableOnExit writable{dir.path()};

    Player() : GameFolder("vuro-readonly") { activate(m40, kRelease40); }

    Anchor anchorOf(const Manifest& m) { return Anchor{m.sequence, sha256Hex(*json(m))}; }
    // Prepares what the origin offers; false when there is nothing to do or it failed.
    bool offer(const Manifest& m) {
        http->answers[kTxCatalogURL] = {200, signManifest(m)};
        prepareOutcome out = PrepareSlotFromOrigin(in, base::Context::background(clock), kTxCatalogURL);
        EXPECT_FALSE(out.err) << "offer " << m.sequence << ": " << out.err.text();
        return !out.err && in.slotPrepared != nullptr;
    }
    Error activatePrepared() {
        if (!in.slotPrepared) return base::errUpdateRejected;
        const slotState& next = in.slotPrepared->next;
        return Activate(in, next.release, next.anchor.sequence, next.anchor.digest, false);
    }
    Error verify(const Manifest& m) {
        const Anchor a = anchorOf(m);
        return VerifyRelease(in, ".", a.sequence, a.digest);
    }
};

TEST(SlotReadOnly, RepairOfAReadOnlyFileLeavesTheFolderUpdatable) {
    Player g;
    // The player's damaged copy is read-only.
    g.dir.put("data/keep.dat", "se qued\xc3\xb3");
    makeReadOnly(g.dir.path() / "data/keep.dat");

    ASSERT_TRUE(g.offer(g.m40));
    const std::string repair = g.in.slotPrepared->id;
    Error err = g.activatePrepared();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(g.dir.get("data/keep.dat"), "se queda");
    // The engine wrote the repaired file; the damaged one is kept as the repair's backup.
    EXPECT_FALSE(isReadOnly(g.dir.path() / "data/keep.dat"));
    err = g.verify(g.m40);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(readOnlyBelow(g.dir.path() / ".update/tx" / repair), std::vector<std::string>{"b/data/keep.dat"});

    // The next preparation discards the repair's folder, read-only backup and all.
    ASSERT_TRUE(g.offer(g.m41));
    EXPECT_FALSE(fs::exists(g.dir.path() / ".update/tx" / repair));
    err = g.activatePrepared();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(gameTree(g.dir.path()), Transaction::toTree(release41(false)));
    err = g.verify(g.m41);
    EXPECT_FALSE(err) << err.text();
}

TEST(SlotReadOnly, RetiredTransactionsHoldingReadOnlyFilesAreReclaimed) {
    Player g;
    // Release 41 deletes one read-only file and replaces another: both go into its backups.
    makeReadOnly(g.dir.path() / "data/old.dat");
    makeReadOnly(g.dir.path() / "quorin/config.ini");
    ASSERT_TRUE(g.offer(g.m41));
    const std::string update41 = g.in.slotPrepared->id;
    Error err = g.activatePrepared();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readOnlyBelow(g.dir.path() / ".update/tx" / update41),
              (std::vector<std::string>{"b/data/old.dat", "b/quorin/config.ini"}));

    // 42 retires 41, the rollback target until then.
    ASSERT_TRUE(g.offer(g.m42));
    err = g.activatePrepared();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(gameTree(g.dir.path()), Transaction::toTree(kV42));
    ASSERT_EQ(readOnlyBelow(g.dir.path() / ".update/retired" / update41),
              (std::vector<std::string>{"b/data/old.dat", "b/quorin/config.ini"}));

    err = ReclaimRetired(g.in);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(fs::is_empty(g.dir.path() / ".update/retired"));
    err = g.verify(g.m42);
    EXPECT_FALSE(err) << err.text();
}

TEST(SlotReadOnly, DiscardAndReclaimTakeReadOnlyFiles) {
    Player g;
    const std::string work(32, '5'), old(32, '6');
    g.dir.put(".update/tx/" + work + "/b/data/keep.dat", "del jugador");
    g.dir.put(".update/tx/" + work + "/s/data/new.dat", "x");
    g.dir.put(".update/slot-work.json", "{\"schema\":2,\"id\":\"" + work + "\"}");
    g.dir.put(".update/retired/" + old + "/b/Vuro.exe", "lanzador viejo");
    makeReadOnly(g.dir.path() / ".update/tx" / work / "b/data/keep.dat");
    makeReadOnly(g.dir.path() / ".update/retired" / old / "b/Vuro.exe");

    Error err = discardSlotWork(g.in);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(fs::exists(g.dir.path() / ".update/tx" / work));
    EXPECT_FALSE(fs::exists(g.dir.path() / ".update/slot-work.json"));

    err = ReclaimRetired(g.in);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(fs::is_empty(g.dir.path() / ".update/retired"));
}

TEST(SlotReadOnly, UndoPutsTheReadOnlyFileBackAndTheUpdateCanRunAgain) {
    using namespace orvelplan::testing::activation;
    Tx g(false);
    WritableOnExit writable{g.dir.path()};
    makeReadOnly(g.dir.path() / "quorin/config.ini");
    g.in.Options.MoveWorkers = 1;
    g.crashAt("slot-pointer");

    Error err = Recover(g.in);
    ASSERT_FALSE(err) << err.text();
    g.expectUndone("pointer");
    // The player's own file, as it was.
    EXPECT_EQ(g.dir.get("quorin/config.ini"), kOldConfig);
    EXPECT_TRUE(isReadOnly(g.dir.path() / "quorin/config.ini"));

    err = g.run(false);
    ASSERT_FALSE(err) << err.text();
    g.expectFiles(v41(false), {"data/old.dat"}, "again");
    EXPECT_FALSE(isReadOnly(g.dir.path() / "quorin/config.ini"));
}

TEST(SlotReadOnly, AReadOnlyLauncherIsReplacedByAnUpdate) {
    using namespace orvelplan::testing::activation;
    Tx g(true);
    WritableOnExit writable{g.dir.path()};
    makeReadOnly(g.dir.path() / "Vuro.exe");
    Error err = g.run(true, [&] {
        return VerifyPendingBootstrap(g.in, ".", g.plan.next.anchor.sequence, g.plan.next.anchor.digest);
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(g.dir.get("Vuro.exe"), kNewLauncher);
    EXPECT_FALSE(isReadOnly(g.dir.path() / "Vuro.exe"));
    auto pending = PendingSelf(g.in);
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending);
    // The old launcher's backup is a copy the engine wrote.
    EXPECT_EQ(g.dir.get(g.plan.backup("Vuro.exe")), kOldLauncher);
}

}  // namespace
}  // namespace orvelplan

// Whole slot transactions for the crash-safety tests: a game folder brought
// to the point just before one kind of transaction is activated, the
// activation itself, and what a consistent folder must look like afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/slot/slot_recover.h"
#include "orvelplan/slot/slot_rollback.h"
#include "tests/orvelplan/game_fixture.h"

namespace orvelplan::testing {

// Every regular file below a folder, by its path relative to it ('/'-separated).
using Tree = std::map<std::string, std::string>;

inline Tree readTree(const std::filesystem::path& root, bool withStore) {
    Tree out;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        if (!withStore && (rel == store::kFolder || rel.starts_with(std::string(store::kFolder) + "/"))) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[rel] = ::testsupport::slurp(it->path());
    }
    return out;
}

// The game's files only, without the store.
inline Tree gameTree(const std::filesystem::path& root) { return readTree(root, false); }

enum class TxKind { update, selfUpdate, repair, rollback, rollbackOfRollback };

inline const char* kindName(TxKind k) {
    switch (k) {
        case TxKind::update: return "update";
        case TxKind::selfUpdate: return "selfUpdate";
        case TxKind::repair: return "repair";
        case TxKind::rollback: return "rollback";
        case TxKind::rollbackOfRollback: return "rollbackOfRollback";
    }
    return "?";
}

inline const std::string kTxCatalogURL = "https://cdn.example/.release.json";

inline const Files kRelease40 = {
    {"Vuro.exe", "lanzador 40"},
    {"quorin/config.ini", "[juego]\nventana=1\n"},
    {"data/old.dat", "viejo"},
    {"data/keep.dat", "se queda"},
    {"data/gone/x.dat", "se va"},
    {"data/maps/b/deep.map", "mapa 40"},
    {"data/maps/b/empty.map", ""},
};

// Adds, replaces and deletes files, in new and emptied folders; the launcher
// changes only in the self-replacing kind.
inline Files release41(bool newLauncher) {
    return {
        {"Vuro.exe", newLauncher ? "lanzador 41, mas grande" : "lanzador 40"},
        {"quorin/config.ini", "[juego]\nventana=1\nnuevo=1\n"},
        {"data/keep.dat", "se queda"},
        {"data/new.dat", "nuevo"},
        {"data/maps/b/deep.map", "mapa 41"},
        {"data/maps/b/empty.map", "ya no esta vacio"},
        {"ui/sub/n.dat", std::string(70000, 'n')},
    };
}

// A game folder one activation away from a transaction of the given kind.
struct Transaction : GameFolder {
    TxKind kind;
    Manifest m40, m41;
    Anchor a40, a41;
    slotPlan plan;          // the prepared plan the transaction activates
    Active target;          // where it leads
    Tree before, after;     // the game's files on either side

    // A copy of another folder's whole state, store included, to try
    // something else from the same point.
    Transaction(const Transaction& from, bool /*copy*/) : GameFolder("vuro-tx"), kind(from.kind) {
        m40 = from.m40;
        m41 = from.m41;
        a40 = from.a40;
        a41 = from.a41;
        plan = from.plan;
        target = from.target;
        before = from.before;
        after = from.after;
        namespace fs = std::filesystem;
        for (const auto& e : fs::recursive_directory_iterator(from.dir.path())) {
            const fs::path to = dir.path() / fs::relative(e.path(), from.dir.path());
            if (e.is_directory()) {
                fs::create_directories(to);
            } else {
                fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
            }
        }
        in.Options.MoveWorkers = from.in.Options.MoveWorkers;
    }

    // bulk: that many more files, each changed by release 41, so activation
    // takes long enough to be interrupted at random.
    explicit Transaction(TxKind k, int bulk = 0) : GameFolder("vuro-tx"), kind(k) {
        const bool self = k == TxKind::selfUpdate;
        Files files40 = kRelease40, files41 = release41(self);
        for (int i = 0; i < bulk; ++i) {
            const std::string path = "data/bulk/f" + std::to_string(i) + ".dat";
            files40.emplace_back(path, "40:" + std::string(static_cast<std::size_t>(100 + i * 37), 'x'));
            files41.emplace_back(path, "41:" + std::string(static_cast<std::size_t>(90 + i * 41), 'y'));
        }
        m40 = release(40, files40);
        m41 = release(41, files41);
        a40 = activate(m40, files40);
        a41 = Anchor{41, sha256Hex(*json(m41))};
        switch (k) {
            case TxKind::update:
            case TxKind::selfUpdate:
                offer(m41);
                target = Active{".", a41};
                after = toTree(files41);
                break;
            case TxKind::repair: {
                // One file damaged, one missing: offering the same release repairs them.
                dir.put("data/keep.dat", "se qued\xc3\xb3");
                std::filesystem::remove(dir.path() / "data/maps/b/deep.map");
                offer(m40);
                target = Active{".", a40};
                after = toTree(files40);
                break;
            }
            case TxKind::rollback:
                offer(m41);
                commitPrepared(Active{".", a41});
                rollBack();
                target = Active{".", a40};
                after = toTree(files40);
                break;
            case TxKind::rollbackOfRollback:
                offer(m41);
                commitPrepared(Active{".", a41});
                rollBack();
                commitPrepared(Active{".", a40});
                rollBack();
                target = Active{".", a41};
                after = toTree(files41);
                break;
        }
        if (in.slotPrepared) plan = *in.slotPrepared;
        before = gameTree(dir.path());
    }

    static Tree toTree(const Files& files) { return Tree(files.begin(), files.end()); }

    void offer(const Manifest& m) {
        http->answers[kTxCatalogURL] = {200, signManifest(m)};
        prepareOutcome out = PrepareSlotFromOrigin(in, base::Context::background(clock), kTxCatalogURL);
        ASSERT_FALSE(out.err) << out.err.text();
        ASSERT_TRUE(in.slotPrepared);
    }
    void rollBack() {
        rollbackOutcome out = PrepareRollback(in);
        ASSERT_FALSE(out.err) << out.err.text();
        ASSERT_TRUE(in.slotPrepared);
    }
    void commitPrepared(const Active& next) {
        base::Error err = Activate(in, next.release, next.anchor.sequence, next.anchor.digest, false);
        ASSERT_FALSE(err) << err.text();
    }

    bool self() const { return kind == TxKind::selfUpdate; }

    // The activation under test, with the new launcher's health check as
    // the acknowledgement of a self-replacing transaction.
    base::Error run() {
        acknowledgeOp ack;
        if (self()) {
            ack = [this] {
                return VerifyPendingBootstrap(in, target.release, target.anchor.sequence, target.anchor.digest);
            };
        }
        return Activate(in, target.release, target.anchor.sequence, target.anchor.digest, self(), ack);
    }
};

// What a consistent folder looks like after recovery: exactly one side's
// files (every catalog file, nothing else, nothing deleted still present),
// the active release (store::kActive) naming that side, no journal, and the store's
// references as that side leaves them. Returns "previous" or "next", or a
// description of what is wrong.
inline std::string consistentSide(Transaction& t) {
    namespace fs = std::filesystem;
    if (fs::exists(t.dir.path() / store::kJournal)) return "journal left";
    const Tree game = gameTree(t.dir.path());
    const bool isPrevious = game == t.before;
    const bool isNext = game == t.after;
    if (!isPrevious && !isNext) return "mixed game files";
    auto state = t.in.currentState();
    if (!state || !*state) return "no active state";
    if (isNext && sameSlot(**state, t.plan.next)) {
        // A release change is the new rollback target; a repair keeps the old one.
        if (t.plan.previous.anchor != t.plan.next.anchor) {
            auto prev = slotRef(t.in, store::kPreviousRef);
            if (!prev || *prev != t.plan.id) return "rollback target not recorded";
            if (fs::exists(t.dir.path() / store::kWorkRef)) return "work reference left";
            if (!t.plan.retired.empty() && fs::exists(t.dir.path() / store::transaction(t.plan.retired))) {
                return "retired transaction not queued";
            }
        }
        return "next";
    }
    if (isPrevious && sameSlot(**state, t.plan.previous)) {
        // Undone: the plan is still the prepared one.
        auto work = slotRef(t.in, store::kWorkRef);
        if (!work || *work != t.plan.id) return "prepared plan lost";
        return "previous";
    }
    return "active state names the other side";
}

// The game's files against a catalog: every listed file with its exact
// bytes, and nothing else.
inline bool treeIsCatalog(const Tree& tree, const Manifest& catalog) {
    if (tree.size() != catalog.files.size()) return false;
    for (const File& f : catalog.files) {
        auto it = tree.find(f.path);
        if (it == tree.end() || sha256Hex(it->second) != f.sha256 ||
            static_cast<std::int64_t>(it->second.size()) != f.size) {
            return false;
        }
    }
    return true;
}

}  // namespace orvelplan::testing

// A game folder running release 40 with a prepared transaction to 41, for
// the tests of activation and recovery: what is on either side, snapshots of
// the whole folder, and a transaction that can be stopped at any checkpoint.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_prepare.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/fake_http.h"
#include "tests/orvelplan/game_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan::testing::activation {

using base::Error;
namespace fs = std::filesystem;

inline const std::string kCatalogURL = "https://cdn.example/.release.json";
inline const std::string kOldConfig = "[juego]\n";
inline const std::string kNewConfig = "[juego]\nnuevo=1\n";
inline const std::string kOldLauncher = "lanzador 40";
inline const std::string kNewLauncher = "lanzador 41";
inline const Error kStop = Error::make("corte de prueba");

inline Files v40() {
    return {{"Vuro.exe", kOldLauncher},
            {"quorin/config.ini", kOldConfig},
            {"data/keep.dat", "igual"},
            {"data/old.dat", "viejo"}};
}
// Replaces, adds (one in folders that do not exist yet), keeps and deletes.
inline Files v41(bool newLauncher) {
    return {{"Vuro.exe", newLauncher ? kNewLauncher : kOldLauncher},
            {"quorin/config.ini", kNewConfig},
            {"data/keep.dat", "igual"},
            {"data/new.dat", "nuevo"},
            {"data/maps/deep/n.dat", "profundo"}};
}

// Every file and folder below root, files with their bytes.
using Snapshot = std::map<std::string, std::string>;
inline Snapshot snapshot(const fs::path& root) {
    Snapshot out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        if (e.is_directory()) {
            out[rel + "/"] = "<carpeta>";
        } else {
            out[rel] = testsupport::slurp(e.path());
        }
    }
    return out;
}
// The paths that differ, one a line; empty when both are the same.
inline std::string diff(const Snapshot& a, const Snapshot& b) {
    std::string out;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end()) {
            out += "gone: " + k + "\n";
        } else if (it->second != v) {
            out += "changed: " + k + "\n";
        }
    }
    for (const auto& [k, v] : b) {
        if (!a.contains(k)) out += "new: " + k + "\n";
    }
    return out;
}

// A game folder running release 40 with a prepared transaction to 41; every
// checkpoint and phase of what follows the preparation is recorded, and the
// checkpoint named stopAt fails with kStop.
struct Tx : GameFolder {
    slotPlan plan;
    std::vector<std::string> points;
    std::vector<std::string> phases;
    std::string stopAt;

    // Names in .update starting with prefix.
    std::vector<std::string> storeNames(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path() / store::kFolder)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(prefix)) out.push_back(name);
        }
        return out;
    }

    explicit Tx(bool newLauncher) : Tx(v40(), v41(newLauncher)) {}
    Tx(const Files& from, const Files& to) : GameFolder("vuro-activate") {
        install(from);
        activate(release(40, from));
        plan = prepare(41, to);
        in.Options.Fault = [this](std::string_view p) -> Error {
            points.emplace_back(p);
            return p == stopAt ? kStop : Error();
        };
        in.Options.UpdatePhase = [this](std::string_view p) { phases.emplace_back(p); };
    }
    slotPlan prepare(std::int64_t seq, const Files& files) {
        http->answers[kCatalogURL] = {200, signManifest(release(seq, files))};
        prepareOutcome out = PrepareSlotFromOrigin(in, base::Context::background(clock), kCatalogURL);
        EXPECT_FALSE(out.err) << out.err.text();
        EXPECT_NE(in.slotPrepared, nullptr);
        points.clear();
        phases.clear();
        return in.slotPrepared ? *in.slotPrepared : slotPlan{};
    }
    Error run(bool self, const acknowledgeOp& ack = {}) {
        return Activate(in, ".", plan.next.anchor.sequence, plan.next.anchor.digest, self, ack);
    }
    bool has(std::string_view path) const { return fs::exists(dir.path() / path); }
    std::optional<slotState> state() {
        auto s = in.currentState();
        EXPECT_TRUE(s) << s.error().text();
        return s ? *s : std::nullopt;
    }
    std::optional<slotDecision> journal() {
        auto j = slotReadJournal(in);
        EXPECT_TRUE(j) << j.error().text();
        return j ? *j : std::nullopt;
    }
    // The folder holds exactly files, byte for byte, and none of gone.
    void expectFiles(const Files& files, const std::vector<std::string>& gone, const std::string& name) const {
        for (const auto& [path, text] : files) EXPECT_EQ(dir.get(path), text) << name << ": " << path;
        for (const auto& path : gone) EXPECT_FALSE(has(path)) << name << ": " << path;
    }
    // Activation stopped at point, as after a crash there.
    void crashAt(const std::string& point) {
        stopAt = point;
        const bool self = plan.selfChange() != nullptr;
        Error err =
            self ? Activate(in, ".", plan.next.anchor.sequence, plan.next.anchor.digest, true, [] { return Error(); })
                 : Activate(in, ".", plan.next.anchor.sequence, plan.next.anchor.digest, false);
        EXPECT_TRUE(err.is(kStop)) << point << ": " << err.text();
        stopAt.clear();
        points.clear();
        phases.clear();
    }
    const slotChange& change(std::string_view path) const {
        for (const auto& c : plan.changes) {
            if (c.path == path) return c;
        }
        throw std::runtime_error("no change " + std::string(path));
    }
    // Release 40 is back, staged files included, and nothing is open.
    void expectUndone(const std::string& name) {
        expectFiles(v40(), {"data/new.dat", "data/maps/deep/n.dat"}, name);
        EXPECT_EQ(state(), plan.previous) << name;
        EXPECT_FALSE(has(store::kJournal)) << name;
        EXPECT_EQ(*slotRef(in, store::kWorkRef), plan.id) << name;
        EXPECT_EQ(dir.get(plan.stage("quorin/config.ini")), kNewConfig) << name;
        EXPECT_EQ(dir.get(plan.stage("data/new.dat")), "nuevo") << name;
        EXPECT_EQ(dir.get(plan.stage("data/maps/deep/n.dat")), "profundo") << name;
        for (const auto& c : plan.changes) {
            if (c.path != "Vuro.exe") {
                EXPECT_FALSE(has(plan.backup(c.path))) << name << ": " << c.path;
            }
        }
    }
    void expectCompleted(const std::string& name) {
        expectFiles(v41(plan.selfChange() != nullptr), {"data/old.dat"}, name);
        EXPECT_EQ(state(), plan.next) << name;
        EXPECT_FALSE(has(store::kJournal)) << name;
        EXPECT_FALSE(has(store::kWorkRef)) << name;
        EXPECT_EQ(*slotRef(in, store::kPreviousRef), plan.id) << name;
    }
};

}  // namespace orvelplan::testing::activation

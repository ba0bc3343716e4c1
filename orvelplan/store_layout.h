// The store under .update/ in an installation folder, as a map: every name the
// engine (or the launcher around it) keeps there is spelled here once and used
// everywhere by name. Paths are relative to the installation folder, with '/'
// between components, as the rooted file layer takes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvelplan::store {

// The store itself; OpenSlotInstaller makes it when missing. Catalogs may
// never name it (a reserved path component).
inline constexpr std::string_view kFolder = ".update";

// --- State documents (small JSON, replaced atomically through kTempSuffix) ---

// The release the folder runs (slotState). Written by activation and by
// recovery when it undoes; absent until a first release is active.
inline constexpr std::string_view kActive = ".update/active.json";
// The highest anchor ever accepted (Anchor), so no older catalog is accepted
// again. Written by preparation and by the first installation.
inline constexpr std::string_view kHighest = ".update/highest.json";
// The open transaction (slotDecision: id, apply or commit). Written by
// activation, removed when it finishes or when Recover settles it.
inline constexpr std::string_view kJournal = ".update/journal.json";
// What each installed file measured when last accepted (measurementDocument),
// so an unchanged file is confirmed without hashing. Written by every pass.
inline constexpr std::string_view kMeasurements = ".update/verified-files.json";
// Progress of a first installation from packs (freshState). Written by
// InstallFromOrigin; while present, the files it records as written for its
// anchor may be trusted by their listing.
inline constexpr std::string_view kFresh = ".update/fresh.json";
// The signed catalog a first installation installed: the slot chain's base
// until a release is active. Written by InstallFromOrigin once complete.
inline constexpr std::string_view kBaseRelease = ".update/base.release.json";
// The work in progress (slotReference): the transaction preparation staged.
// Written by preparation, removed when activation finishes or work is discarded.
inline constexpr std::string_view kWorkRef = ".update/slot-work.json";
// The rollback target (slotReference): the last finished transaction that
// changed the release. Written when activation finishes.
inline constexpr std::string_view kPreviousRef = ".update/slot-previous.json";

// Replacing a file writes <name>.tmp beside it first and renames it over the
// name; a leftover one is incomplete by definition and is removed first.
inline constexpr std::string_view kTempSuffix = ".tmp";
inline std::string temporary(std::string_view path) {
    return std::string(path) + std::string(kTempSuffix);
}

// --- Signed catalogs ---

// Every catalog of the slot chain, verbatim as signed, named by the SHA-256 of
// its payload. Written by preparation (and from the base catalog).
inline constexpr std::string_view kCatalogs = ".update/catalogs";
inline std::string catalog(std::string_view digest) {
    return std::string(kCatalogs) + "/" + std::string(digest) + ".json";
}

// --- Transactions ---

// One folder per slot transaction, named by its 32 hex id. Made by preparation.
inline constexpr std::string_view kTransactions = ".update/tx";
inline std::string transaction(std::string_view id) {
    return std::string(kTransactions) + "/" + std::string(id);
}
// The transaction's plan (slotPlan), written last by preparation.
inline std::string transactionPlan(std::string_view id) {
    return transaction(id) + "/plan.json";
}
// The staged copies of the next release's files, at their catalog paths:
// written by staging, moved into place by activation.
inline std::string stagedFile(std::string_view id, std::string_view path) {
    return transaction(id) + "/s/" + std::string(path);
}
// The live files activation replaced, at their catalog paths: what recovery
// and a later rollback restore from.
inline std::string backupFolder(std::string_view id) {
    return transaction(id) + "/b";
}
inline std::string backupFile(std::string_view id, std::string_view path) {
    return backupFolder(id) + "/" + std::string(path);
}

// Transactions no release needs any more, moved here whole when activation
// finishes and deleted file by file when space is short.
inline constexpr std::string_view kRetired = ".update/retired";
inline std::string retiredTransaction(std::string_view id) {
    return std::string(kRetired) + "/" + std::string(id);
}

// --- First installation ---

// Pack downloads, one part file per pack named by its SHA-256, resumed after an
// interruption. The folder goes once the installation is complete.
inline constexpr std::string_view kPacks = ".update/packs";
inline std::string packPart(std::string_view sha256) {
    return std::string(kPacks) + "/" + std::string(sha256) + ".part";
}

// --- Launcher hand-over ---

// A new launcher proves it started: it writes health-<token> holding the token
// (32 lower-case hex digits the old launcher chose); health-<token>.abort marks
// a hand-over that was given up.
inline constexpr std::string_view kHealthPrefix = ".update/health-";
inline std::string healthFile(std::string_view token) {
    return std::string(kHealthPrefix) + std::string(token);
}
inline std::string healthAbortFile(std::string_view token) {
    return healthFile(token) + ".abort";
}

// Taken by a launcher for as long as it works on the folder, so two never
// update it at once.
inline constexpr std::string_view kInstallLock = ".update/install.lock";

// The self-replacement helper (a copy of the launcher started with --apply or
// --recover), named by the starting process id and 16 random hex digits.
inline std::string helperExecutable(std::uint32_t pid, std::string_view nonce) {
    return ".update/helper-" + std::to_string(pid) + "-" + std::string(nonce) + ".exe";
}

// --- Older launchers ---

// Launchers before slot transactions kept each release in
// .update/releases/<sequence>-<digest>[-repair-<16 hex>]; only recognised, to
// name the kit that must be reinstalled.
inline constexpr std::string_view kOlderReleases = ".update/releases";

}  // namespace orvelplan::store

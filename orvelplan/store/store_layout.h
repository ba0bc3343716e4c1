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
// health-<token>.helper names the helper that starts the new launcher
// (helperRecord), written before the start: if the helper dies before the
// new launcher runs, that launcher is left created but suspended, and the
// next helper finds it by this record.
inline std::string healthHelperFile(std::string_view token) {
    return healthFile(token) + ".helper";
}

// Taken by a launcher for as long as it works on the folder, so two never
// update it at once.
inline constexpr std::string_view kInstallLock = ".update/install.lock";

// The self-replacement helper (a copy of the launcher started with --apply or
// --recover), named by the starting process id and 16 random hex digits.
inline std::string helperExecutable(std::uint32_t pid, std::string_view nonce) {
    return ".update/helper-" + std::to_string(pid) + "-" + std::string(nonce) + ".exe";
}

// A new launcher that recovery took out of the folder to put the old one back,
// named by its transaction's id and 16 random hex digits. A program's file
// cannot be replaced or deleted while it runs, but it can be renamed, so the
// live launcher is moved here first, whatever still runs it.
inline std::string launcherAside(std::string_view id, std::string_view nonce) {
    return ".update/aside-" + std::string(id) + "-" + std::string(nonce) + ".exe";
}

namespace detail {
inline bool lowerHex(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
inline bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
inline bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace detail

// Recognising the launcher hand-over's leftovers by their names inside
// kFolder (the name alone, no folder), for the background reclaim.

// helper-<pid>-<16 hex>.exe; pid, when given, receives the process id.
inline bool helperExecutableName(std::string_view name, std::uint32_t* pid = nullptr) {
    constexpr std::string_view prefix = "helper-", suffix = ".exe";
    if (!detail::startsWith(name, prefix) || !detail::endsWith(name, suffix)) return false;
    std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t dash = mid.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10) return false;
    std::uint64_t value = 0;
    for (char c : mid.substr(0, dash)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xffffffffu || !detail::lowerHex(mid.substr(dash + 1), 16)) return false;
    if (pid) *pid = static_cast<std::uint32_t>(value);
    return true;
}
// aside-<32 hex>-<16 hex>.exe
inline bool launcherAsideName(std::string_view name) {
    constexpr std::string_view prefix = "aside-", suffix = ".exe";
    if (!detail::startsWith(name, prefix) || !detail::endsWith(name, suffix)) return false;
    std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return mid.size() == 49 && mid[32] == '-' && detail::lowerHex(mid.substr(0, 32), 32) &&
           detail::lowerHex(mid.substr(33), 16);
}
// health-<32 hex>, with ".abort" or ".helper" or neither, each possibly with
// kTempSuffix (a write cut short). The token, when given, receives the 32 digits.
inline bool healthFileName(std::string_view name, std::string* token = nullptr) {
    constexpr std::string_view prefix = "health-";
    if (!detail::startsWith(name, prefix)) return false;
    std::string_view rest = name.substr(prefix.size());
    if (detail::endsWith(rest, kTempSuffix)) rest.remove_suffix(kTempSuffix.size());
    if (rest.size() < 32 || !detail::lowerHex(rest.substr(0, 32), 32)) return false;
    const std::string_view kind = rest.substr(32);
    if (!kind.empty() && kind != ".abort" && kind != ".helper") return false;
    if (token) *token = std::string(rest.substr(0, 32));
    return true;
}

// --- Older launchers ---

// Launchers before slot transactions kept each release in
// .update/releases/<sequence>-<digest>[-repair-<16 hex>]; only recognised, to
// name the kit that must be reinstalled.
inline constexpr std::string_view kOlderReleases = ".update/releases";

}  // namespace orvelplan::store

// The launcher's self-replacement. A launcher that must replace its own
// executable copies itself into the store and starts the copy (the helper),
// then ends; the helper waits for it, activates the transaction, starts the
// new launcher and commits only once that one has written its health file.
// The new launcher, for its part, confirms its health and waits until the
// helper has finished before it carries on with the installation lock.
//
// Written over bootstrapOps, so every wait runs on an injected clock and the
// processes can be played by fakes; bootstrap_windows.cpp supplies the real
// operations and the entry points the process entry calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "launcher/game/process_table.h"
#include "launcher/update/updater.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/store/install_lock.h"
#include "orvelplan/store/installer.h"

namespace launcher {

extern const base::Error errPreviousLauncherRunning;  // "el lanzador anterior no termino"
extern const base::Error errHelperReleaseRejected;    // "release del helper rechazada"
extern const base::Error errNewLauncherNotStarted;    // "el nuevo lanzador no arranco"
// "el nuevo lanzador no confirmo salud; cierra su ventana y reintenta recuperacion"
extern const base::Error errNewLauncherUnhealthy;
extern const base::Error errBadHandshake;            // "handshake de bootstrap invalido"
extern const base::Error errNoActiveRelease;         // "falta release activa"
extern const base::Error errHandoffAborted;          // "el ayudante cancelo el traspaso de bootstrap"
extern const base::Error errActiveChangedInHandoff;  // "cambio la release activa durante el traspaso de bootstrap"
extern const base::Error errHandoffTimedOut;         // "tiempo de traspaso de bootstrap agotado"

// Every wait of the hand-over is bounded.
inline constexpr std::chrono::seconds kParentWait{60};   // the old launcher to end
inline constexpr std::chrono::seconds kHealthWait{30};   // the new launcher's health file
inline constexpr std::chrono::seconds kHandoffWait{40};  // the helper to finish, seen from the new launcher
inline constexpr std::chrono::seconds kAbortGrace{5};    // the new launcher to end after an abort
inline constexpr std::chrono::milliseconds kBootstrapPoll{100};

inline constexpr std::string_view kLauncherExecutable = "Vuro.exe";
inline constexpr std::string_view kApplyMode = "--apply";
inline constexpr std::string_view kRecoverMode = "--recover";
inline constexpr std::string_view kBootHealthMode = "--boot-health";

// The helper copy's size limit when it is read whole.
inline constexpr std::uint64_t kLauncherMaxBytes = std::uint64_t{512} << 20;

// A process to start without waiting for it.
struct processStart {
    base::Path program;
    std::vector<std::string> arguments;  // after the program
    base::Path folder;                   // working folder
    // The child inherits a handle on this process (synchronize and limited
    // query access) and gets its decimal number as the last argument.
    bool parentHandle = false;
};

// A process whose image is named like the launcher, with what tells whether
// an interrupted hand-over left it behind.
struct launcherProcess {
    processId pid = 0;
    processId parent = 0;  // the process that created it
    fileTime born = 0;
    std::string image;       // full image path, UTF-8
    bool suspended = false;  // every thread suspended: it has never run
};

// What a helper records before it starts the new launcher: itself.
struct helperRecord {
    std::int64_t pid = 0;
    std::uint64_t born = 0;  // its creation time

    template <class V>
    void jsonFields(V& v) {
        v("pid", pid);
        v("born", born);
    }
};

struct bootstrapOps {
    updateOps update;
    // Starts a process and keeps it to follow it: the handle comes from the
    // creation itself, never from its id, which an ended process gives up.
    std::function<base::Result<processHandlePtr>(const processStart&)> start;
    // Waits at most timeout for the process behind an inherited handle to
    // end: true once it has ended.
    std::function<base::Result<bool>(std::intptr_t handle, std::chrono::milliseconds timeout)> waitParent;
    std::function<void(std::intptr_t handle)> closeParent;
    std::function<processId()> pid;
    // This process's creation time.
    std::function<base::Result<fileTime>()> born;
    // The running processes whose image is named like the launcher.
    std::function<base::Result<std::vector<launcherProcess>>()> launchers;
    // Ends process pid if it is still the one created at born and still
    // suspended, and waits at most kAbortGrace for it to be gone: true once
    // ended, false when it has gone or changed on its own.
    std::function<base::Result<bool>(processId pid, fileTime born)> endSuspended;
    // bytes random bytes as lower-case hex.
    std::function<base::Result<std::string>(std::size_t bytes)> randomHex;
    // The running executable.
    std::function<base::Result<base::Path>()> executable;
    const base::Clock* clock = &base::systemClock();
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::function<void(std::string_view line)> log;
};

// 32 lower-case hex digits.
bool handoffToken(std::string_view token);

// The Windows command line that CommandLineToArgvW splits back into program
// and arguments exactly (an empty argument included).
std::string quoteArgument(std::string_view arg);
std::string commandLine(std::string_view program, std::span<const std::string> arguments);

// Copies the running executable to the store as helper-<pid>-<16 hex>.exe
// (created exclusively, written, flushed and closed through the folder's
// rooted handle) and starts it with mode, the folder, planID and the parent
// handle, in root, without waiting.
[[nodiscard]] base::Error startHelper(const bootstrapOps& ops, const base::Path& root, std::string_view planID,
                                      std::string_view mode);

// The acknowledgement a self activation runs before its commit: records the
// helper (healthHelperFile), starts the new launcher with --boot-health,
// token and minLauncher and waits for its health file, following the process
// through the handle its start returned. On failure the abort file is
// written and the new launcher is given kAbortGrace to end.
orvelplan::acknowledgeOp bootstrapAcknowledge(const bootstrapOps& ops, orvelplan::Installer& in, const base::Path& root,
                                              std::string token, std::int64_t minLauncher);

// Whether p is a new launcher that the helper of record started for the
// launcher file of this folder and that never ran: p's image is that file
// (letter case ignored), the helper created it (its parent, born no earlier
// than the helper) and every thread of p is still suspended. A helper cut
// short while it starts the new launcher leaves such a process behind.
bool orphanLauncher(const launcherProcess& p, const helperRecord& helper, const base::Path& launcherFile);

// Ends the orphans (orphanLauncher) of every helper recorded in the store and
// removes the records. A record whose helper left nothing behind is removed
// too; one that cannot be read stays for the background reclaim. Returns the
// failures, with the records of the orphans that could not be ended kept.
[[nodiscard]] base::Error endOrphanLaunchers(const bootstrapOps& ops, orvelplan::Installer& in,
                                             const base::Path& root);

// The helper's whole run, apply mode (planID) or recovery mode (recover).
// Before recovering it ends the orphans of an earlier, interrupted hand-over.
[[nodiscard]] base::Error applyHelper(const bootstrapOps& ops, std::string_view folder, std::string_view planID,
                                      std::string_view parentHandle, bool recover);

// The new launcher's wait for the helper, until deadline on ops.clock: the
// lock once the transaction is gone and confirmed is still active.
[[nodiscard]] base::Result<orvelplan::InstallLock> awaitBootstrapHandoff(const bootstrapOps& ops,
                                                                         orvelplan::Installer& in,
                                                                         const base::Path& root, std::string_view token,
                                                                         base::MonoTime deadline,
                                                                         const orvelplan::Active& confirmed);

// Run by a new launcher started with a hand-over token: checks that it is the
// launcher the open transaction installed, writes its health file and waits
// for the helper. A failed wait is logged and comes back as base::errCanceled.
[[nodiscard]] base::Result<orvelplan::InstallLock> confirmBootstrapHandoff(const bootstrapOps& ops,
                                                                           const base::Path& root,
                                                                           std::string_view token);

// Windows build only (bootstrap_windows.cpp): the real operations and the
// entry points over them, with the build's updater settings, the real
// closed-game check and the system clock.
bootstrapOps systemBootstrapOps();
[[nodiscard]] base::Error startHelper(const base::Path& root, std::string_view planID, std::string_view mode);
[[nodiscard]] base::Error applyHelper(std::string_view folder, std::string_view planID, std::string_view parentHandle,
                                      bool recover);
[[nodiscard]] base::Result<orvelplan::InstallLock> confirmBootstrapHandoff(const base::Path& root,
                                                                           std::string_view token);

}  // namespace launcher

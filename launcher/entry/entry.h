// Process entry: the command-line modes of Vuro.exe, the window path's
// start-up, and the legacy run without a window. The operations each mode
// reaches are injected so that the dispatch is tested without Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "launcher/entry/config.h"
#include "launcher/entry/launcher_log.h"
#include "orvelplan/store/install_lock.h"

namespace launcher {

// Set only by the --verify-files command, before any engine is opened; the
// engine's opener copies it into the installer it opens.
bool fullVerificationMode();
void setFullVerificationMode(bool on);

// What the start-up recovery found when the engine could be opened.
struct PendingCheck {
    bool pendingSelf = false;  // an interrupted transaction replaces the launcher itself
    base::Error err;           // from PendingSelf or from the recovery
};

struct WindowStart {
    base::Path root;
    config settings;
    orvelplan::InstallLock lock;           // held from the window's start to its close
    std::optional<std::int64_t> sequence;  // active release, when known
    base::Context ctx;
    base::CancelFunc cancel;
};

struct EntryOps {
    std::int64_t build = 0;
    bool updating = false;  // the build carries an update key

    std::function<base::Result<base::Path>()> executablePath;
    std::function<base::Result<std::string>(const base::Path& root)> readSettings;  // orvel.ini bytes
    std::function<void(std::string_view text)> message;
    std::function<void(std::string_view line)> writeStderr;
    // Before a command that reports on standard output and error: gives the
    // streams that lead nowhere the parent's console (Vuro.exe is a GUI
    // program). Empty: nothing to do.
    std::function<void()> attachConsole;
    std::function<std::string(const base::Error&)> publicError;

    std::function<base::Error(const base::Path& exe, std::string_view catalog, std::string_view gameDir)>
        checkPublicationCatalog;
    std::function<base::Error(std::string_view folder, std::string_view planID, std::string_view waitingHandle,
                              bool recover)>
        applyHelper;
    std::function<base::Error(const config&)> forgetAccount;
    std::function<base::Error(const base::Path& root)> verifyInstalledFiles;
    std::function<base::Error(const base::Path& root)> rollbackInstalledFiles;

    // Step 9: opens the engine, asks PendingSelf and recovers anything else
    // that is pending; nullopt when the engine cannot be opened.
    std::function<std::optional<PendingCheck>(const base::Path& root)> recoverPending;
    std::function<base::Error(const base::Path& root, std::string_view planID, std::string_view mode)> startHelper;

    std::function<LogOpen()> openLog;
    std::function<void()> closeLog;
    std::function<void(std::string_view line)> log;

    // The legacy path; returns the exit status.
    std::function<int()> legacyMain;
    // The window path after the log is open.
    std::function<base::Error(const base::Path& root, std::string_view handoffToken, std::int64_t minimumBuild)>
        launcherMain;
};

// Runs the one mode chosen by the arguments (element 0 is the program) and
// returns the process exit status.
int productionMain(std::span<const std::string> args, const EntryOps& ops);

struct WindowPathOps {
    std::int64_t build = 0;
    bool updating = false;
    std::function<base::Result<std::string>(const base::Path& root)> readSettings;
    std::function<base::Error(const base::Path& root)> run;  // the game without a window
    std::function<base::Result<orvelplan::InstallLock>(const base::Path& root)> installLock;
    std::function<base::Result<orvelplan::InstallLock>(const base::Path& root, std::string_view token)>
        confirmBootstrapHandoff;
    std::function<std::optional<std::int64_t>(const base::Path& root)> activeSequence;
    std::function<base::Error(WindowStart&)> runWindow;
};

base::Error launcherMain(const base::Path& root, std::string_view handoffToken, std::int64_t minimumBuild,
                         const WindowPathOps& ops);

struct LegacyOps {
    std::function<base::Result<base::Path>()> executablePath;
    std::function<base::Error(const base::Path& folder)> openLog;
    std::function<void()> closeLog;
    std::function<void(std::string_view line)> log;
    std::function<base::Error(const base::Path& root)> run;
    std::function<void(std::string_view text)> message;
    std::function<std::string(const base::Error&)> publicError;
};

int legacyMain(const LegacyOps& ops);

// The error of a mode whose implementation this build does not have yet.
base::Error notAvailable(std::string_view what);
extern const base::Error errNotAvailable;
extern const base::Error errMissingSettings;  // "falta orvel.ini"

}  // namespace launcher

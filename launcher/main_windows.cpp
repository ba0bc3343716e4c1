// Vuro.exe: wires the entry's modes to their Windows implementations.
#include <windows.h>
// shellapi.h builds on the declarations of windows.h.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/wide_windows.h"
#include "launcher/account/account_client.h"
#include "launcher/account/device_store.h"
#include "launcher/entry/build_settings.h"
#include "launcher/entry/console_attach.h"
#include "launcher/entry/entry.h"
#include "launcher/entry/launcher_log.h"
#include "launcher/game/game_binaries.h"
#include "launcher/game/game_run.h"
#include "launcher/game/process_table.h"
#include "launcher/runtime/runtime_install.h"
#include "launcher/update/bootstrap.h"
#include "launcher/update/maintenance.h"
#include "launcher/update/startup_update.h"
#include "launcher/update/updater.h"
#include "launcher/web/web_page.h"
#include "launcher/web/webview_windows.h"
#include "launcher/window/host_windows.h"
#include "launcher/window/launcher_ui.h"
#include "launcher/window/launcher_window.h"
#include "launcher/window/message_windows.h"
#include "launcher/window/web_host.h"
#include "launcher/window/window_engine.h"

namespace launcher {
namespace {

std::vector<std::string> commandLine() {
    std::vector<std::string> args;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return args;
    for (int i = 0; i < argc; ++i) args.push_back(base::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

void writeStderr(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void logLine(std::string_view line) {
    base::logger().print(line);
}

base::Error startLauncherHelper(const base::Path& root, std::string_view planID, std::string_view mode) {
    return startHelper(root, planID, mode);
}

// The engine's outside operations with the build's settings, the real
// closed-game check and the real helper start.
updateOps systemUpdateOps() {
    updateOps o;
    o.settings = launcherUpdaterSettings();
    o.checkClosed = [](const base::Path& root) { return checkClosed(root); };
    o.startHelper = startLauncherHelper;
    return o;
}

// The game without a window: the legacy path and a non-account start.
base::Error runWithoutWindow(const base::Path& root) {
    return run(root);
}

int runLegacy() {
    LegacyOps ops;
    ops.executablePath = base::executablePath;
    ops.openLog = openLegacyLog;
    ops.closeLog = closeLog;
    ops.log = logLine;
    ops.run = runWithoutWindow;
    ops.message = [](std::string_view t) { message(t); };
    ops.publicError = publicError;
    return legacyMain(ops);
}

// The launcher window with the real update, account and game operations.
base::Error runLauncherWindow(WindowStart& start) {
    windowOps ops;
    ops.updating = updatingBuild();
    ops.siteURL = std::string(buildSettings().siteURL);
    bindEngineOps(ops, systemUpdateOps());
    ops.storedAccount = [](const config& c) { return storedAccount(c); };
    ops.enrollDevice = [](const base::Context& ctx, std::string_view user, std::string_view password, bool remember,
                          const config& c) { return enrollDevice(ctx, user, password, remember, c); };
    ops.forgetRejectedAccess = [](const base::Error& err, const config& c) { return forgetRejectedAccess(err, c); };
    ops.forgetAccess = [](std::string_view origin, const config& c) { return forgetAccess(origin, c); };
    ops.serviceOnline = [](const base::Context& ctx, const config& c) { return serviceOnline(ctx, c); };
    ops.runWithManagedEvents = [](const base::Context& ctx, const base::Path& folder, const gameEventFn& onEvent,
                                  const std::optional<gameBinaryHashes>& hashes, accountIdentity* account) {
        return runWithManagedEvents(ctx, folder, onEvent, hashes, account);
    };
    hostOps host;
    host.web = makeWebView2Host([]() -> base::Result<std::string> { return pageText(); });
    host.ensureEvergreen = [] { return ensureEvergreen(); };
    ops.shellOpen = [handle = host.handle](std::string_view target) { return shellOpen(handle->get(), target); };
    bindWindowOps(ops, host);
    launcherWindow window(start, std::move(ops));
    return runWindow(window, host);
}

base::Error runWindowPath(const base::Path& root, std::string_view token, std::int64_t minimumBuild) {
    WindowPathOps ops;
    ops.build = launcherBuild();
    ops.updating = updatingBuild();
    ops.readSettings = readSettingsFile;
    ops.run = runWithoutWindow;
    ops.installLock = [](const base::Path& root) { return orvelplan::installLock(root); };
    ops.confirmBootstrapHandoff = [](const base::Path& root, std::string_view token) {
        return confirmBootstrapHandoff(root, token);
    };
    ops.activeSequence = [](const base::Path& root) { return activeReleaseSequence(root, launcherUpdaterSettings()); };
    ops.runWindow = runLauncherWindow;
    return launcherMain(root, token, minimumBuild, ops);
}

}  // namespace

int runVuro() {
    EntryOps ops;
    ops.build = launcherBuild();
    ops.updating = updatingBuild();
    ops.executablePath = base::executablePath;
    ops.readSettings = readSettingsFile;
    ops.message = [](std::string_view t) { message(t); };
    ops.writeStderr = writeStderr;
    ops.attachConsole = [] { (void)attachParentConsole(systemConsoleOps()); };
    ops.publicError = publicError;
    ops.checkPublicationCatalog = [](const base::Path& exe, std::string_view catalog, std::string_view gameDir) {
        return checkPublicationCatalog(exe, catalog, gameDir);
    };
    ops.applyHelper = [](std::string_view folder, std::string_view planID, std::string_view parent, bool recover) {
        return applyHelper(folder, planID, parent, recover);
    };
    ops.forgetAccount = [](const config& c) { return forgetAccount(c); };
    ops.verifyInstalledFiles = [](const base::Path& root) { return verifyInstalledFiles(root); };
    ops.rollbackInstalledFiles = [](const base::Path& root) {
        return rollbackInstalledFiles(root, startLauncherHelper);
    };
    ops.recoverPending = [](const base::Path& root) { return recoverPendingUpdate(root, systemUpdateOps()); };
    ops.startHelper = startLauncherHelper;
    ops.openLog = [] { return openLauncherLog(base::getEnv("LOCALAPPDATA")); };
    ops.closeLog = closeLog;
    ops.log = logLine;
    ops.legacyMain = runLegacy;
    ops.launcherMain = runWindowPath;
    std::vector<std::string> args = commandLine();
    return productionMain(args, ops);
}

}  // namespace launcher

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    launcher::launcherBuild();  // an invalid build number stops here, before anything else
    return launcher::runVuro();
}

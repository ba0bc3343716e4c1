// The maintenance commands as Vuro.exe runs them: the build's own engine
// settings, the real process list, and standard output.
#include <cstdio>
#include <string_view>

#include "launcher/game/process_table.h"
#include "launcher/update/maintenance.h"
#include "launcher/update/updater.h"

namespace launcher {
namespace {

updateOps launcherOps(const helperStarter& startHelper) {
    updateOps ops;
    ops.settings = launcherUpdaterSettings();
    ops.checkClosed = [](const base::Path& root) { return checkClosed(root); };
    ops.startHelper = startHelper;
    return ops;
}

void writeStdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

base::Error verifyInstalledFiles(const base::Path& root) {
    return verifyInstalledFiles(root, launcherOps({}), writeStdout);
}

base::Error rollbackInstalledFiles(const base::Path& root, const helperStarter& startHelper) {
    return rollbackInstalledFiles(root, launcherOps(startHelper));
}

}  // namespace launcher

// Plays a helper that ends while it starts the new launcher, for the process
// tests: cut_handover <installation folder>. It prepares the rollback to the
// previous release as the rollback command does and then runs the helper's
// apply mode itself, with the launcher's own code and the loopback build's
// settings. The new launcher is created suspended, as Windows creates every
// process before its start completes, and this process then ends at once, as
// if killed there: the new launcher is left created and never resumed.
// Writes "orphan=<pid>" to standard output before it ends.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/wide_windows.h"
#include "launcher/update/bootstrap.h"
#include "launcher/update/maintenance.h"

namespace {

using launcher::processHandlePtr;
using launcher::processStart;

// The start of the new launcher, cut short after the creation.
base::Result<processHandlePtr> startCut(const processStart& s) {
    auto cmd = base::wide(launcher::commandLine(base::pathText(s.program), s.arguments));
    if (!cmd) return base::fail(base::errInvalid);
    const std::wstring program = s.program.wstring();
    const std::wstring folder = s.folder.wstring();
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd->data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        folder.c_str(), &info, &pi)) {
        return base::fail(base::lastSystemError("CreateProcessW"));
    }
    std::printf("orphan=%lu\n", pi.dwProcessId);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 9);
    return base::fail(base::errInvalid);  // never reached
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cut_handover FOLDER\n");
        return 2;
    }
    wchar_t full[MAX_PATH];
    const std::wstring given = base::wideLossy(argv[1]);
    if (!GetFullPathNameW(given.c_str(), MAX_PATH, full, nullptr)) return 2;
    const base::Path root(full);

    std::optional<std::string> plan;
    base::Error err = launcher::rollbackInstalledFiles(
        root, [&](const base::Path&, std::string_view planID, std::string_view) -> base::Error {
            plan = std::string(planID);
            return {};
        });
    if (err || !plan) {
        std::fprintf(stderr, "rollback: %s\n", err ? err.text().c_str() : "no launcher change");
        return 1;
    }

    launcher::bootstrapOps ops = launcher::systemBootstrapOps();
    ops.waitParent = [](std::intptr_t, std::chrono::milliseconds) { return base::Result<bool>(true); };
    ops.closeParent = [](std::intptr_t) {};
    auto real = ops.start;
    ops.start = [real](const processStart& s) {
        const bool newLauncher = !s.arguments.empty() && s.arguments[0] == launcher::kBootHealthMode;
        return newLauncher ? startCut(s) : real(s);
    };
    err = launcher::applyHelper(ops, base::pathText(root), *plan, "0", false);
    std::fprintf(stderr, "the helper was not cut: %s\n", err ? err.text().c_str() : "success");
    return 1;
}

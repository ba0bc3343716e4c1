// The game run's Windows operations. ole32 and shell32 are bound at run time,
// like the shell launch itself, so the launcher libraries need no more
// import libraries.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "base/shared_errors.h"
#include "base/wide_windows.h"
#include "launcher/account/grant_entry.h"
#include "launcher/entry/build_settings.h"
#include "launcher/game/game_config.h"
#include "launcher/game/game_process.h"
#include "launcher/game/game_run.h"

namespace launcher {
namespace {

constexpr std::uint64_t kGameINILimit = 1 << 20;

template <class F>
F bind(const wchar_t* dll, const char* name) {
    HMODULE m = LoadLibraryW(dll);
    if (!m) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

std::vector<std::string> processArguments() {
    static const auto toArgv = bind<decltype(&CommandLineToArgvW)>(L"shell32.dll", "CommandLineToArgvW");
    std::vector<std::string> args;
    if (!toArgv) return args;
    int argc = 0;
    LPWSTR* argv = toArgv(GetCommandLineW(), &argc);
    if (!argv) return args;
    for (int i = 0; i < argc; ++i) args.push_back(base::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

// A native thread is already bound to its operating-system thread, so COM
// initialised here stays with the run until it uninitialises it.
std::int32_t comInitialize() {
    static const auto init = bind<decltype(&CoInitializeEx)>(L"ole32.dll", "CoInitializeEx");
    if (!init) return static_cast<std::int32_t>(E_NOTIMPL);
    return static_cast<std::int32_t>(init(nullptr, 2));  // COINIT_APARTMENTTHREADED
}

void comUninitialize() {
    static const auto uninit = bind<decltype(&CoUninitialize)>(L"ole32.dll", "CoUninitialize");
    if (uninit) uninit();
}

}  // namespace

gameRunOps systemGameRunOps() {
    gameRunOps ops;
    ops.arguments = processArguments;
    ops.readSettings = [](const base::Path& folder) { return readSettingsFile(folder); };
    ops.readGameINI = [](const base::Path& path) { return base::readFileLimited(path, kGameINILimit); };
    ops.session = [] { return session(GetCurrentProcessId()); };
    ops.scan = [](const base::Path& client, std::uint32_t s) { return scan(client, s); };
    ops.launch = [](const base::Path& client, const base::Path& folder, std::string_view commandLine) {
        return launch(client, folder, commandLine);
    };
    ops.waitGame = [](const base::Context& ctx, processHandlePtr launched, const base::Path& client, std::uint32_t s) {
        return waitGameContext(ctx, systemProcessTable(), std::move(launched), client, s);
    };
    ops.receiveGrant = [](bool fromStandardInput) { return receiveGrant(fromStandardInput); };
    ops.prerequisites = [] { return prerequisites(); };
    ops.verifyBinaries = [](const base::Path& folder, std::string_view game, std::string_view mods) {
        return verifyGameBinaries(folder, game, mods);
    };
    ops.ensureINI = [](const base::Path& path, std::string_view ip) { return ensureINI(path, ip); };
    ops.withAccountGrant = [](const base::Context& ctx, std::span<const std::uint8_t> key, const grantCommandFn& fn,
                              const config& c) { return withAccountGrantContext(ctx, key, fn, c); };
    ops.comInitialize = comInitialize;
    ops.comUninitialize = comUninitialize;
    const BuildSettings& b = buildSettings();
    ops.updatePublicKeyHex = std::string(b.updatePublicKeyHex);
    ops.builtInHashes = {std::string(b.gameSHA256), std::string(b.modsSHA256)};
    return ops;
}

base::Error runWithManagedEvents(const base::Context& ctx, const base::Path& folder, const gameEventFn& onEvent,
                                 const std::optional<gameBinaryHashes>& hashes, accountIdentity* account) {
    return runWithManagedEvents(ctx, folder, onEvent, hashes, account, systemGameRunOps());
}

base::Error run(const base::Path& folder) {
    return run(folder, systemGameRunOps());
}

}  // namespace launcher

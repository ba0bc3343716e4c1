// One game run from start to end: settings, binaries, required files,
// prerequisites, the single-client check, the game component's configuration,
// the identity of the selected mode, the elevated start and following the
// client until it ends. Written over gameRunOps, so the whole pipeline runs
// against fakes; game_run_windows.cpp supplies the real operations.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/secret.h"
#include "launcher/account/account_client.h"
#include "launcher/entry/config.h"
#include "launcher/game/game_binaries.h"
#include "launcher/game/process_table.h"

namespace launcher {

// What the window hands over for the account mode. The pipeline overwrites
// deviceKey with zeros once the grant has been fetched, and on every way out.
struct accountIdentity {
    config settings;
    base::SecretBytes deviceKey;
};

// "uso: Vuro.exe [--grant-stdin]; stdin exige mode=grant"
extern const base::Error errGameRunUsage;
// "ya hay cliente de esta carpeta en la sesion; cerrarlo y esperar >=10s"
extern const base::Error errClientAlreadyRunning;

// Files the client needs beside it, checked in this order.
inline constexpr std::array<std::string_view, 4> kRequiredGameFiles = {
    "quorin/update.u",
    "quorin/config.ini",
    "kzv.dll",
    "d3dx9_31.dll",
};

// The platform operations of a run.
struct gameRunOps {
    // The process's own arguments; element 0 is the program.
    std::function<std::vector<std::string>()> arguments;
    // orvel.ini of the game folder.
    std::function<base::Result<std::string>(const base::Path& folder)> readSettings;
    // quorin/config.ini when a signed release is installed (it is only read).
    std::function<base::Result<std::string>(const base::Path& path)> readGameINI;
    // This process's Windows session.
    std::function<base::Result<std::uint32_t>()> session;
    std::function<base::Result<std::map<processId, observed>>(const base::Path& client, std::uint32_t session)> scan;
    std::function<base::Result<processHandlePtr>(const base::Path& client, const base::Path& folder,
                                                 std::string_view commandLine)>
        launch;
    std::function<base::Error(const base::Context& ctx, processHandlePtr launched, const base::Path& client,
                              std::uint32_t session)>
        waitGame;
    std::function<base::Result<base::SecretBytes>(bool fromStandardInput)> receiveGrant;
    std::function<std::vector<std::string>()> prerequisites;
    std::function<base::Error(const base::Path& folder, std::string_view game, std::string_view mods)> verifyBinaries;
    std::function<base::Error(const base::Path& path, std::string_view ip)> ensureINI;
    std::function<base::Error(const base::Context& ctx, std::span<const std::uint8_t> deviceKey,
                              const grantCommandFn& fn, const config& c)>
        withAccountGrant;
    // COM in the single-threaded apartment on the calling thread: the
    // HRESULT of CoInitializeEx (negative fails), and its undoing.
    std::function<std::int32_t()> comInitialize;  // an HRESULT
    std::function<void()> comUninitialize;

    // Build settings: the update key (empty in a build that does not update)
    // and the digests compiled in for such a build.
    std::string updatePublicKeyHex;
    gameBinaryHashes builtInHashes;
};

// Progress of the account mode: "grant", then "started".
using gameEventFn = std::function<void(std::string_view name)>;

// Runs the game in folder until it ends (success when its final exit code
// was 0) or until the first failure. hashes: the verified release's digests,
// or none; account: the window's identity for the account mode, or none (its
// device key is wiped before this returns).
[[nodiscard]] base::Error runWithManagedEvents(const base::Context& ctx, const base::Path& folder,
                                               const gameEventFn& onEvent,
                                               const std::optional<gameBinaryHashes>& hashes, accountIdentity* account,
                                               const gameRunOps& ops);

// The windowless run: background context, events ignored, no hashes, no account.
[[nodiscard]] base::Error run(const base::Path& folder, const gameRunOps& ops);

// Windows build only (game_run_windows.cpp): the real operations and the
// two entry points over them.
gameRunOps systemGameRunOps();
[[nodiscard]] base::Error runWithManagedEvents(const base::Context& ctx, const base::Path& folder,
                                               const gameEventFn& onEvent,
                                               const std::optional<gameBinaryHashes>& hashes, accountIdentity* account);
[[nodiscard]] base::Error run(const base::Path& folder);

}  // namespace launcher

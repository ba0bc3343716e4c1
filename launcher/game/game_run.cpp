#include "launcher/game/game_run.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/on_exit.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/account/grant_entry.h"
#include "launcher/game/game_config.h"

namespace launcher {

const base::Error errGameRunUsage = base::Error::make("uso: Vuro.exe [--grant-stdin]; stdin exige mode=grant");
const base::Error errClientAlreadyRunning =
    base::Error::make("ya hay cliente de esta carpeta en la sesion; cerrarlo y esperar >=10s");

namespace {

using base::onExit;

bool sameSettings(const config& a, const config& b) {
    return a.IP == b.IP && a.Sesskey == b.Sesskey && a.MAC == b.MAC && a.Mode == b.Mode &&
           a.ServiceURL == b.ServiceURL && a.SPKI == b.SPKI && a.Trust == b.Trust && a.LegacySPKI == b.LegacySPKI;
}

bool regularItem(const base::Path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

// The game's command line in a buffer that is zeroed when it goes away.
base::SecretBytes joined(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    base::SecretBytes out(n);
    std::size_t at = 0;
    for (std::string_view p : parts) {
        if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
        at += p.size();
    }
    return out;
}

std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The only arguments a game run accepts: none, a hand-over start, or
// --grant-stdin in the grant mode.
bool argumentsAccepted(const std::vector<std::string>& args, const config& c) {
    const bool grantStdin = args.size() == 2 && args[1] == "--grant-stdin";
    return args.size() <= 1 || (args.size() == 4 && args[1] == "--boot-health") || (grantStdin && c.Mode == "grant");
}

void logIdentity(const config& c) {
    if (c.Mode == "account") {
        base::logf("IP=%s login=16101 juego=16100 HTTP=80; identidad cuenta HTTPS", c.IP);
    } else if (c.Mode == "grant") {
        base::logf("IP=%s login=16101 juego=16100 HTTP=80; identidad grant temporal", c.IP);
    } else {
        base::logf("IP=%s login=16101 juego=16100 HTTP=80; identidad fixture, sin autenticacion real", c.IP);
    }
}

// The client and its library against the verified release or, in a build
// that does not update, the digests it was built with; then the files the
// client needs beside it and the Windows prerequisites.
base::Error checkGameFiles(const base::Path& folder, const std::optional<gameBinaryHashes>& hashes,
                           const gameRunOps& ops) {
    gameBinaryHashes want;
    if (hashes) {
        want = *hashes;
    } else if (!ops.updatePublicKeyHex.empty()) {
        return base::errUpdateFailed;
    } else {
        want = ops.builtInHashes;
    }
    if (base::Error err = ops.verifyBinaries(folder, want.game, want.mods)) return err;

    for (std::string_view rel : kRequiredGameFiles) {
        if (!regularItem(base::pathBelow(folder, rel))) {
            return base::errorf("%w: falta %s; extraer TODO el paquete", base::errMissingGameFiles, rel);
        }
    }

    if (std::vector<std::string> missing = ops.prerequisites(); !missing.empty()) {
        return prerequisiteError::fromMissing(std::move(missing)).error();
    }
    return base::Error();
}

// One client per folder and session; the handles found are closed on return.
base::Error checkNoClientRunning(const base::Path& client, std::uint32_t session, const gameRunOps& ops) {
    auto found = ops.scan(client, session);
    if (!found) return found.error();
    if (!found->empty()) return errClientAlreadyRunning;
    return base::Error();
}

// The game component must name the configured server. Signed content is
// never rewritten: it must already be what patchINI would leave.
base::Error checkGameINI(const base::Path& folder, bool signedRelease, const std::string& ip, const gameRunOps& ops) {
    const base::Path ini = base::pathBelow(folder, "quorin/config.ini");
    if (signedRelease) {
        auto content = ops.readGameINI(ini);
        if (!content) return content.error();
        auto patched = patchINI(*content, ip);
        if (!patched || *patched != *content) return base::errSignedIniMismatch;
        return base::Error();
    }
    if (base::Error err = ops.ensureINI(ini, ip)) return base::errorf("config Pryx: %w", err);
    return base::Error();
}

}  // namespace

base::Error runWithManagedEvents(const base::Context& ctx, const base::Path& folder, const gameEventFn& onEvent,
                                 const std::optional<gameBinaryHashes>& hashes, accountIdentity* account,
                                 const gameRunOps& ops) {
    // The device key never outlives the run, whichever way it ends.
    onExit wipeKey([account] {
        if (account) account->deviceKey.wipe();
    });
    auto event = [&onEvent](std::string_view name) {
        if (onEvent) onEvent(name);
    };

    // The folder's settings, read afresh.
    auto bytes = ops.readSettings(folder);
    if (!bytes) return bytes.error();
    config c;
    if (base::Error err = parseConfig(*bytes, c)) return err;

    const std::vector<std::string> args = ops.arguments();
    if (!argumentsAccepted(args, c)) return errGameRunUsage;
    const bool grantStdin = args.size() == 2 && args[1] == "--grant-stdin";

    // The window's settings must still be the folder's.
    if (account && !sameSettings(account->settings, c)) return base::errUpdateFailed;

    const bool accountMode = c.Mode == "account";
    if (accountMode && (!account || !deviceKeyValid(account->deviceKey.view()))) return base::errNeedCredentials;

    logIdentity(c);

    const base::Path client = folder / base::pathFromText(kGameClientName);
    if (base::Error err = checkGameFiles(folder, hashes, ops)) return err;

    // Checked before any file of the game is touched.
    auto sess = ops.session();
    if (!sess) return sess.error();
    if (base::Error err = checkNoClientRunning(client, *sess, ops)) return err;

    if (base::Error err = checkGameINI(folder, hashes.has_value(), c.IP, ops)) return err;

    // The identity and the command line; both buffers are zeroed when they
    // go out of scope. The log gets the line with the grant left out.
    base::SecretBytes grant;
    base::SecretBytes commandLine;
    std::string logForm;
    if (c.Mode == "grant") {
        auto got = ops.receiveGrant(grantStdin);
        if (!got) return got.error();
        grant = std::move(*got);
        commandLine = joined({grant.view(), " 0 orvel:", c.IP});
        logForm = "<grant> 0 orvel:" + c.IP;
    } else if (!accountMode) {
        commandLine = joined({c.Sesskey, " ", c.MAC, " orvel:", c.IP});
        logForm = std::string(commandLine.view());
    }
    if (!accountMode) logCommand(client, folder, logForm);

    // The elevated start goes through the shell, which needs COM on the
    // calling thread; the run stays on this thread until it ends.
    const std::int32_t hr = ops.comInitialize();
    if (hr < 0) return base::errorf("CoInitializeEx HRESULT=0x%X", static_cast<std::uint32_t>(hr));
    onExit uninit([&ops] { ops.comUninitialize(); });

    // Account mode: the grant arrives with its command line, and the game is
    // followed only while the window's context lasts.
    if (accountMode) {
        auto step = [&](std::span<std::uint8_t> line, std::string_view form) -> base::Error {
            // In place: the caller may still hold a view of the key.
            base::wipe(account->deviceKey.span());
            if (ctx.done()) return ctx.cause();
            event("grant");
            logCommand(client, folder, form);
            auto launched = ops.launch(client, folder, textOf(line));
            // The game has its own copy now; ours must not live on while the
            // game is followed, which may take hours.
            base::wipe(line);
            if (!launched) return launched.error();
            event("started");
            return ops.waitGame(ctx, std::move(*launched), client, *sess);
        };
        return ops.withAccountGrant(ctx, account->deviceKey.span(), step, c);
    }

    // Other modes follow the game to its end, whatever happens to ctx.
    auto launched = ops.launch(client, folder, commandLine.view());
    // Zeroed in place now; released when the run returns.
    base::wipe(grant.span());
    base::wipe(commandLine.span());
    if (!launched) return launched.error();
    return ops.waitGame(base::Context::background(), std::move(*launched), client, *sess);
}

base::Error run(const base::Path& folder, const gameRunOps& ops) {
    return runWithManagedEvents(base::Context::background(), folder, nullptr, std::nullopt, nullptr, ops);
}

}  // namespace launcher

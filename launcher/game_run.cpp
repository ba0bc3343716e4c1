#include "launcher/game_run.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/game_config.h"
#include "launcher/grant_entry.h"

namespace launcher {

const base::Error errGameRunUsage = base::Error::make("uso: Vuro.exe [--grant-stdin]; stdin exige mode=grant");
const base::Error errClientAlreadyRunning =
    base::Error::make("ya hay cliente de esta carpeta en la sesion; cerrarlo y esperar >=10s");

namespace {

// Runs fn when the scope ends, whichever way it ends.
template <class F>
class onExit {
public:
    explicit onExit(F fn) : fn_(std::move(fn)) {}
    ~onExit() { fn_(); }
    onExit(const onExit&) = delete;
    onExit& operator=(const onExit&) = delete;

private:
    F fn_;
};

bool sameSettings(const config& a, const config& b) {
    return a.IP == b.IP && a.Sesskey == b.Sesskey && a.MAC == b.MAC && a.Mode == b.Mode &&
           a.ServiceURL == b.ServiceURL && a.SPKI == b.SPKI && a.Trust == b.Trust && a.LegacySPKI == b.LegacySPKI;
}

// A relative "a/b" path below folder, one component at a time so the
// platform's own separator is used.
base::Path below(const base::Path& folder, std::string_view rel) {
    base::Path p = folder;
    std::size_t at = 0;
    while (at <= rel.size()) {
        std::size_t end = rel.find('/', at);
        if (end == std::string_view::npos) end = rel.size();
        p /= base::pathFromText(rel.substr(at, end - at));
        at = end + 1;
    }
    return p;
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

    // 1. The folder's settings, read afresh.
    auto bytes = ops.readSettings(folder);
    if (!bytes) return bytes.error();
    config c;
    if (base::Error err = parseConfig(*bytes, c)) return err;

    // 2. The only arguments a game run accepts.
    const std::vector<std::string> args = ops.arguments();
    const bool grantStdin = args.size() == 2 && args[1] == "--grant-stdin";
    const bool argsOK =
        args.size() <= 1 || (args.size() == 4 && args[1] == "--boot-health") || (grantStdin && c.Mode == "grant");
    if (!argsOK) return errGameRunUsage;

    // 3. The window's settings must still be the folder's.
    if (account && !sameSettings(account->settings, c)) return base::errUpdateFailed;

    // 4. The account mode needs the remembered device.
    const bool accountMode = c.Mode == "account";
    if (accountMode && (!account || !deviceKeyValid(account->deviceKey.view()))) return base::errNeedCredentials;

    // 5. Identity line.
    if (accountMode) {
        base::logf("IP=%s login=16101 juego=16100 HTTP=80; identidad cuenta HTTPS", c.IP);
    } else if (c.Mode == "grant") {
        base::logf("IP=%s login=16101 juego=16100 HTTP=80; identidad grant temporal", c.IP);
    } else {
        base::logf("IP=%s login=16101 juego=16100 HTTP=80; identidad fixture, sin autenticacion real", c.IP);
    }

    // 6-7. The client and its library, against the verified release or, in a
    // build that does not update, the digests it was built with.
    const base::Path client = folder / base::pathFromText(kGameClientName);
    gameBinaryHashes want;
    if (hashes) {
        want = *hashes;
    } else if (!ops.updatePublicKeyHex.empty()) {
        return base::errUpdateFailed;
    } else {
        want = ops.builtInHashes;
    }
    if (base::Error err = ops.verifyBinaries(folder, want.game, want.mods)) return err;

    // 8. Required files.
    for (std::string_view rel : kRequiredGameFiles) {
        if (!regularItem(below(folder, rel))) {
            return base::errorf("%w: falta %s; extraer TODO el paquete", base::errMissingGameFiles, rel);
        }
    }

    // 9. Windows prerequisites.
    if (std::vector<std::string> missing = ops.prerequisites(); !missing.empty()) {
        return prerequisiteError::fromMissing(std::move(missing)).error();
    }

    // 10. One client per folder and session; checked before any file is touched.
    auto sess = ops.session();
    if (!sess) return sess.error();
    {
        auto found = ops.scan(client, *sess);
        if (!found) return found.error();
        if (!found->empty()) return errClientAlreadyRunning;
    }  // the handles found are closed here

    // 11. The game component must name the configured server.
    const base::Path ini = below(folder, "quorin/config.ini");
    if (hashes) {
        // Signed content is never rewritten: it must already be what
        // patchINI would leave.
        auto content = ops.readGameINI(ini);
        if (!content) return content.error();
        auto patched = patchINI(*content, c.IP);
        if (!patched || *patched != *content) return base::errSignedIniMismatch;
    } else if (base::Error err = ops.ensureINI(ini, c.IP)) {
        return base::errorf("config Pryx: %w", err);
    }

    // 12-13. The identity and the command line; both buffers are zeroed when
    // they go out of scope.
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

    // 14.
    if (!accountMode) logCommand(client, folder, logForm);

    // 15. The elevated start goes through the shell, which needs COM on the
    // calling thread; the run stays on this thread until it ends.
    const std::int32_t hr = ops.comInitialize();
    if (hr < 0) return base::errorf("CoInitializeEx HRESULT=0x%X", static_cast<std::uint32_t>(hr));
    onExit uninit([&ops] { ops.comUninitialize(); });

    // 16. Account mode: the grant arrives with its command line.
    if (accountMode) {
        auto step = [&](std::span<const std::uint8_t> line, std::string_view form) -> base::Error {
            // In place: the caller may still hold a view of the key.
            base::wipe(account->deviceKey.span());
            if (ctx.done()) return ctx.cause();
            event("grant");
            logCommand(client, folder, form);
            auto launched = ops.launch(client, folder, textOf(line));
            if (!launched) return launched.error();
            event("started");
            return ops.waitGame(ctx, std::move(*launched), client, *sess);
        };
        return ops.withAccountGrant(ctx, account->deviceKey.span(), step, c);
    }

    // 17. Other modes follow the game to its end, whatever happens to ctx.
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

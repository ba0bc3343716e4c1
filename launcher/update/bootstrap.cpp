#include "launcher/update/bootstrap.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/on_exit.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/entry/log_detail.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_recover.h"
#include "orvelplan/slot/verify_release.h"
#include "orvelplan/store/fs.h"
#include "orvelplan/store/store_layout.h"

namespace launcher {

const base::Error errPreviousLauncherRunning = base::Error::make("el lanzador anterior no termino");
const base::Error errHelperReleaseRejected = base::Error::make("release del helper rechazada");
const base::Error errNewLauncherNotStarted = base::Error::make("el nuevo lanzador no arranco");
const base::Error errNewLauncherUnhealthy =
    base::Error::make("el nuevo lanzador no confirmo salud; cierra su ventana y reintenta recuperacion");
const base::Error errBadHandshake = base::Error::make("handshake de bootstrap invalido");
const base::Error errNoActiveRelease = base::Error::make("falta release activa");
const base::Error errHandoffAborted = base::Error::make("el ayudante cancelo el traspaso de bootstrap");
const base::Error errActiveChangedInHandoff =
    base::Error::make("cambio la release activa durante el traspaso de bootstrap");
const base::Error errHandoffTimedOut = base::Error::make("tiempo de traspaso de bootstrap agotado");

namespace {

using base::Error;

constexpr std::string_view kAbortContent = "abort";

using base::onExit;

// The sentinel's own text, with the cause still recognisable behind it.
Error because(const Error& sentinel, const Error& cause) {
    if (!cause) return sentinel;
    return Error::wrapping(sentinel.text(), {sentinel, cause});
}

std::chrono::nanoseconds leftUntil(const bootstrapOps& ops, base::MonoTime deadline) {
    return deadline - ops.clock->monoNow();
}

// One pause of a poll: kBootstrapPoll, or what is left before deadline.
void pauseBefore(const bootstrapOps& ops, base::MonoTime deadline) {
    std::chrono::nanoseconds left = leftUntil(ops, deadline);
    if (left <= std::chrono::nanoseconds::zero()) return;
    ops.sleep(std::min<std::chrono::nanoseconds>(kBootstrapPoll, left));
}

// The handle number the starting launcher passed: decimal digits only.
base::Result<std::intptr_t> parseHandle(std::string_view text) {
    std::intptr_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() < '0' || text.front() > '9' || ec != std::errc() || ptr != end) {
        return base::fail(base::errorf("handle del lanzador anterior %q: %w", text, base::errInvalid));
    }
    return value;
}

Error waitForParent(const bootstrapOps& ops, std::intptr_t handle) {
    const base::MonoTime deadline = ops.clock->monoNow() + kParentWait;
    for (;;) {
        std::chrono::nanoseconds left = leftUntil(ops, deadline);
        if (left <= std::chrono::nanoseconds::zero()) return errPreviousLauncherRunning;
        auto slice =
            std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(kBootstrapPoll, left));
        auto ended = ops.waitParent(handle, slice);
        if (!ended) return because(errPreviousLauncherRunning, ended.error());
        if (*ended) return {};
    }
}

void removeQuietly(const orvelplan::RootedDir& root, const std::string& rel) {
    (void)root.removeFile(rel);
}

bool healthWritten(const orvelplan::Installer& in, std::string_view token) {
    auto file = in.Root.openRead(orvelplan::store::healthFile(token));
    if (!file) return false;
    auto content = file->readUpTo(token.size() + 1);
    return content && *content == token;
}

bool running(processHandle& process) {
    auto state = process.poll();
    return state && *state == kWaitTimeout;
}

// Tells a waiting new launcher that the hand-over is off.
Error writeAbort(orvelplan::Installer& in, std::string_view token) {
    return orvelplan::writeFileDurably(in.ctx(), in.Root, orvelplan::store::healthAbortFile(token), kAbortContent);
}

// Gives up on the new launcher and gives it a moment to end.
Error giveUp(const bootstrapOps& ops, orvelplan::Installer& in, std::string_view token, processHandle& process,
             Error failure) {
    Error written = writeAbort(in, token);
    const base::MonoTime deadline = ops.clock->monoNow() + kAbortGrace;
    while (running(process) && leftUntil(ops, deadline) > std::chrono::nanoseconds::zero()) pauseBefore(ops, deadline);
    return base::join({std::move(failure), std::move(written)});
}

bool anotherLauncher(const Error& err) {
    return err.is(base::errOtherLauncherOpen);
}

// Who is about to start the new launcher, written before the start so that
// a start cut short can still be traced to this helper.
Error recordHelper(const bootstrapOps& ops, orvelplan::Installer& in, std::string_view token) {
    auto born = ops.born();
    if (!born) return born.error();
    return in.json(orvelplan::store::healthHelperFile(token), helperRecord{ops.pid(), *born});
}

// The tokens of the helper records in the store.
base::Result<std::vector<std::string>> recordedHelpers(const orvelplan::Installer& in) {
    auto entries = in.Root.list(orvelplan::store::kFolder);
    if (!entries) return base::fail(entries.error());
    std::vector<std::string> tokens;
    for (const orvelplan::DirEntry& e : *entries) {
        std::string token;
        if (!orvelplan::store::healthFileName(e.name, &token)) continue;
        const std::string path = std::string(orvelplan::store::kFolder) + "/" + e.name;
        if (path != orvelplan::store::healthHelperFile(token)) continue;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

}  // namespace

bool handoffToken(std::string_view token) {
    if (token.size() != 32) return false;
    return std::all_of(token.begin(), token.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string quoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    // Backslashes are literal except before a quote, where each needs its
    // own escape; the closing quote counts as one.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string commandLine(std::string_view program, std::span<const std::string> arguments) {
    // The program is read up to its closing quote, without escapes; a
    // Windows path cannot hold a quote.
    std::string out;
    out.push_back('"');
    out.append(program);
    out.push_back('"');
    for (const std::string& a : arguments) {
        out.push_back(' ');
        out.append(quoteArgument(a));
    }
    return out;
}

Error startHelper(const bootstrapOps& ops, const base::Path& root, std::string_view planID, std::string_view mode) {
    auto exe = ops.executable();
    if (!exe) return exe.error();
    auto bytes = base::readFileLimited(*exe, kLauncherMaxBytes);
    if (!bytes) return bytes.error();
    auto nonce = ops.randomHex(8);
    if (!nonce) return nonce.error();
    const std::string name = orvelplan::store::helperExecutable(ops.pid(), *nonce);

    auto dir = orvelplan::RootedDir::open(root);
    if (!dir) return dir.error();
    auto file = dir->createNew(name, 0700);
    if (!file) return file.error();
    if (Error err = file->writeAll(*bytes)) return err;
    if (Error err = file->flush()) return err;
    if (Error err = file->close()) return err;
    dir->close();

    processStart helper;
    helper.program = base::pathBelow(root, name);
    helper.arguments = {std::string(mode), base::pathText(root), std::string(planID)};
    helper.folder = root;
    helper.parentHandle = true;
    auto started = ops.start(helper);
    return started ? Error() : started.error();
}

orvelplan::acknowledgeOp bootstrapAcknowledge(const bootstrapOps& ops, orvelplan::Installer& in, const base::Path& root,
                                              std::string token, std::int64_t minLauncher) {
    return [&ops, &in, root, token = std::move(token), minLauncher]() -> Error {
        processStart launcher;
        launcher.program = root / base::pathFromText(kLauncherExecutable);
        launcher.arguments = {std::string(kBootHealthMode), token, std::to_string(minLauncher)};
        launcher.folder = root;
        if (Error err = recordHelper(ops, in, token)) return err;
        auto process = ops.start(launcher);
        if (!process) return process.error();

        const base::MonoTime deadline = ops.clock->monoNow() + kHealthWait;
        while (leftUntil(ops, deadline) > std::chrono::nanoseconds::zero()) {
            if (healthWritten(in, token)) return {};
            auto state = (*process)->poll();
            if (!state || *state != kWaitTimeout) {
                return giveUp(ops, in, token, **process,
                              because(errNewLauncherNotStarted, state ? Error() : state.error()));
            }
            pauseBefore(ops, deadline);
        }
        return giveUp(ops, in, token, **process, errNewLauncherUnhealthy);
    };
}

bool orphanLauncher(const launcherProcess& p, const helperRecord& helper, const base::Path& launcherFile) {
    if (!p.suspended || helper.pid <= 0 || p.parent != helper.pid || p.born < helper.born) return false;
    return base::asciiLower(cleanWindowsPath(p.image)) ==
           base::asciiLower(cleanWindowsPath(base::pathText(launcherFile)));
}

Error endOrphanLaunchers(const bootstrapOps& ops, orvelplan::Installer& in, const base::Path& root) {
    auto tokens = recordedHelpers(in);
    if (!tokens) return tokens.error();
    if (tokens->empty()) return {};
    auto running = ops.launchers();
    if (!running) return running.error();
    const base::Path launcherFile = root / base::pathFromText(kLauncherExecutable);
    std::vector<Error> failures;
    for (const std::string& token : *tokens) {
        const std::string record = orvelplan::store::healthHelperFile(token);
        helperRecord helper;
        if (Error err = in.readJSON(record, helper)) {
            failures.push_back(std::move(err));
            continue;
        }
        bool left = false;
        for (const launcherProcess& p : *running) {
            if (!orphanLauncher(p, helper, launcherFile)) continue;
            auto ended = ops.endSuspended(p.pid, p.born);
            if (!ended) {
                failures.push_back(ended.error());
                left = true;
            } else if (*ended) {
                ops.log(base::format("updater: lanzador suspendido terminado pid=%d", p.pid));
            }
        }
        if (!left) removeQuietly(in.Root, record);
    }
    return base::join(std::move(failures));
}

Error applyHelper(const bootstrapOps& ops, std::string_view folder, std::string_view planID,
                  std::string_view parentHandle, bool recover) {
    auto handle = parseHandle(parentHandle);
    if (!handle) return handle.error();
    onExit closeParent([&] { ops.closeParent(*handle); });
    if (Error err = waitForParent(ops, *handle)) return err;

    const base::Path root = base::pathFromText(folder);
    auto lock = ops.update.installLock(root);
    if (!lock) return lock.error();
    if (Error err = ops.update.checkClosed(root)) return err;
    auto in = openUpdater(root, ops.update.settings);
    if (!in) return in.error();
    onExit closeEngine([&] { in->Close(); });
    // Recovery does not need the launcher file free, so a failure here only
    // leaves a process behind.
    if (Error err = endOrphanLaunchers(ops, *in, root)) {
        ops.log(base::format("updater: lanzador suspendido pendiente: %s", logDetail(err, base::pathText(root))));
    }
    if (Error err = orvelplan::Recover(*in)) return err;

    if (recover) {
        // The restored launcher takes the lock itself.
        lock->release();
        processStart launcher;
        launcher.program = root / base::pathFromText(kLauncherExecutable);
        launcher.folder = root;
        auto started = ops.start(launcher);
        return started ? Error() : started.error();
    }

    auto release = orvelplan::PreparedRelease(*in, planID);
    if (!release) return because(errHelperReleaseRejected, release.error());
    auto token = ops.randomHex(16);
    if (!token) return token.error();
    // The new launcher sees the lock free only once its hand-over files are gone.
    onExit cleanUp([&] {
        removeQuietly(in->Root, orvelplan::store::healthHelperFile(*token));
        removeQuietly(in->Root, orvelplan::store::healthAbortFile(*token));
        removeQuietly(in->Root, orvelplan::store::healthFile(*token));
        lock->release();
    });
    const orvelplan::Active& next = release->next;
    Error err = orvelplan::Activate(*in, next.release, next.anchor.sequence, next.anchor.digest, true,
                                    bootstrapAcknowledge(ops, *in, root, *token, release->catalog.min_launcher));
    if (err) return err;
    ops.log(updateMeasurementsLine(*in));
    return {};
}

base::Result<orvelplan::InstallLock> awaitBootstrapHandoff(const bootstrapOps& ops, orvelplan::Installer& in,
                                                           const base::Path& root, std::string_view token,
                                                           base::MonoTime deadline,
                                                           const orvelplan::Active& confirmed) {
    const std::string abortFile = orvelplan::store::healthAbortFile(token);
    for (;;) {
        auto taken = ops.update.installLock(root);
        if (!taken && !anotherLauncher(taken.error())) return base::fail(taken.error());
        std::optional<orvelplan::InstallLock> lock;
        if (taken) lock = std::move(*taken);

        auto aborted = in.Root.info(abortFile);
        if (!aborted || *aborted) return base::fail(errHandoffAborted);  // the lock goes with it

        if (lock) {
            auto journal = in.Root.info(orvelplan::store::kJournal);
            if (!journal) return base::fail(journal.error());
            if (!*journal) {
                auto active = in.Current();
                if (active && *active && **active == confirmed) return std::move(*lock);
                return base::fail(base::join({errActiveChangedInHandoff, active ? Error() : active.error()}));
            }
            lock.reset();  // the helper is still at work
        }

        if (leftUntil(ops, deadline) <= std::chrono::nanoseconds::zero()) return base::fail(errHandoffTimedOut);
        pauseBefore(ops, deadline);
    }
}

base::Result<orvelplan::InstallLock> confirmBootstrapHandoff(const bootstrapOps& ops, const base::Path& root,
                                                             std::string_view token) {
    if (!handoffToken(token)) return base::fail(errBadHandshake);
    auto in = openUpdater(root, ops.update.settings);
    if (!in) return base::fail(in.error());
    onExit closeEngine([&] { in->Close(); });
    auto active = in->Current();
    if (!active) return base::fail(active.error());
    if (!*active) return base::fail(errNoActiveRelease);
    const orvelplan::Active confirmed = **active;
    if (Error err = orvelplan::VerifyPendingBootstrap(*in, confirmed.release, confirmed.anchor.sequence,
                                                      confirmed.anchor.digest)) {
        return base::fail(err);
    }
    if (Error err = orvelplan::WriteBootstrapACK(*in, token)) return base::fail(err);
    ops.log("updater: salud de bootstrap confirmada");

    auto lock = awaitBootstrapHandoff(ops, *in, root, token, ops.clock->monoNow() + kHandoffWait, confirmed);
    if (!lock) {
        ops.log(base::format("updater: traspaso de bootstrap cancelado: %s",
                             logDetail(lock.error(), base::pathText(root))));
        return base::fail(base::errCanceled);
    }
    ops.log(base::format("updater: traspaso de bootstrap completado pid=%d", ops.pid()));
    return lock;
}

}  // namespace launcher

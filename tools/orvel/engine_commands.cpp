#include "tools/orvel/engine_commands.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/net/url.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/slot/slot_recover.h"
#include "orvelplan/slot/slot_rollback.h"
#include "orvelplan/slot/verify_release.h"
#include "orvelplan/store/install_lock.h"
#include "orvelplan/store/paths.h"
#include "orvelplan/store/store_layout.h"
#include "tools/orvel/keys.h"
#include "tools/orvel/progress.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

// Wires the engine's callbacks to the report; the report outlives the run.
void attachProgress(orvelplan::Installer& in, ProgressReport& report) {
    in.Options.UpdatePhase = [&report](std::string_view phase) { report.phase(phase); };
    in.Options.Progress = [&report](std::int64_t done, std::int64_t total) { report.bytes(done, total); };
    in.Options.InstallProgress = [&report](std::int64_t, std::int64_t, std::int64_t done, std::int64_t total) {
        report.bytes(done, total);
    };
    in.Options.FileProgress = [&report](std::int64_t, std::int64_t, std::int64_t done, std::int64_t total) {
        if (total > 0) report.bytes(done, total);
    };
}

void detachProgress(orvelplan::Installer& in) {
    in.Options.UpdatePhase = nullptr;
    in.Options.Progress = nullptr;
    in.Options.InstallProgress = nullptr;
    in.Options.FileProgress = nullptr;
}

// Activates the prepared plan. A plan that replaces Vuro.exe is a "self"
// transaction; the launcher would hand over to the new executable, but here
// nothing of it runs, so the acknowledgement has nothing to wait for.
base::Error activatePrepared(orvelplan::Installer& in, const orvelplan::Active& next, bool& replacedLauncher) {
    replacedLauncher = in.slotPrepared && in.slotPrepared->selfChange() != nullptr;
    orvelplan::acknowledgeOp acknowledge;
    if (replacedLauncher) acknowledge = [] { return base::Error{}; };
    return orvelplan::Activate(in, next.release, next.anchor.sequence, next.anchor.digest, replacedLauncher,
                               acknowledge);
}

// The installation lock, taken before the folder is touched and held until
// the command returns: a second run, or a launcher open on the same
// installation, is refused at once with the lock's error.
base::Result<orvelplan::InstallLock> lockFolder(const EngineOptions& o) {
    return orvelplan::installLock(o.dir);
}

std::string launcherNote(bool replaced) {
    return replaced ? "Vuro.exe replaced directly (orvel is not the launcher; no hand-over needed)\n" : "";
}

}  // namespace

std::vector<std::string> splitList(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = base::trimSpace(list.substr(start, comma - start));
        if (!item.empty()) out.emplace_back(item);
        start = comma + 1;
    }
    return out;
}

base::Result<std::string> originOf(std::string_view url) {
    auto u = orvelplan::parseURL(url);
    if (!u || u->scheme != "https" || u->host.empty()) {
        return base::fail(base::errorf("%q is not an https URL", url));
    }
    return "https://" + u->hostPort();
}

std::vector<std::string> storedOrigins(const base::Path& dir, const orvelplan::PublicKey& key) {
    std::vector<base::Path> candidates;
    candidates.push_back(dir / orvelplan::store::kBaseRelease);
    std::error_code ec;
    for (fs::directory_iterator it(dir / orvelplan::store::kCatalogs, ec), end; !ec && it != end; it.increment(ec)) {
        candidates.push_back(it->path());
    }
    std::set<std::string> found;
    for (const auto& p : candidates) {
        auto st = fs::symlink_status(p, ec);
        if (ec || !fs::is_regular_file(st)) continue;
        auto bytes = base::readFileLimited(p, orvelplan::kCatalogEnvelopeMax);
        if (!bytes) continue;
        auto payload = orvelplan::verifiedPayload(*bytes, key, orvelplan::kCatalogTag, orvelplan::kCatalogEnvelopeMax,
                                                  orvelplan::kCatalogPayloadMax);
        if (!payload) continue;
        orvelplan::Manifest m;
        if (orvelplan::decode(*payload, m)) continue;
        for (const auto& f : m.files) {
            if (auto o = originOf(f.url)) found.insert(*o);
        }
    }
    return {found.begin(), found.end()};
}

base::Result<orvelplan::Installer> openEngine(const EngineOptions& o) {
    auto key = parsePublicKeyHex(o.publicKeyHex);
    if (!key) return base::fail(key.error());
    std::vector<std::string> origins = o.origins;
    if (origins.empty() && !o.releaseURL.empty()) {
        auto origin = originOf(o.releaseURL);
        if (!origin) return base::fail(origin.error());
        origins.push_back(*origin);
    }
    if (origins.empty()) origins = storedOrigins(o.dir, *key);
    orvelplan::OpenOptions opts;
    opts.http.caFile = o.caFile;
    auto in = orvelplan::OpenSlotInstaller(
        o.dir, *key, origins, [](std::string_view p) { return orvelplan::SafePath(p); }, opts);
    if (!in) return base::fail(in.error());
    if (o.http) in->Options.HTTP = o.http;
    return in;
}

std::string counterLine(const orvelplan::Installer& in) {
    return base::format("updater trusted=%d verified=%d hash_bytes=%d cache_hits=%d", in.Counters.TrustedFiles,
                        in.Counters.VerifiedFiles, in.Counters.HashBytes, in.Counters.CacheHits);
}

base::Error runInstall(const EngineOptions& o, std::ostream& out, std::ostream& err) {
    if (o.releaseURL.empty()) return base::errorf("--release-url is required");
    auto lock = lockFolder(o);
    if (!lock) return lock.error();
    auto in = openEngine(o);
    if (!in) return in.error();
    ProgressReport report(err, o.terminal);
    attachProgress(*in, report);
    const base::Context ctx = in->ctx();

    if (auto e = orvelplan::Recover(*in)) return base::errorf("recovering an interrupted run: %w", e);
    auto before = in->Current();
    if (!before) return before.error();
    if (auto e = orvelplan::InstallFromOrigin(*in, ctx, o.releaseURL)) return e;
    if (!*before) {
        auto fresh = orvelplan::readFresh(*in);
        if (fresh && *fresh && (*fresh)->complete) {
            report.finish();
            out << base::format("first installation from packs: sequence=%d digest=%s\n", (*fresh)->anchor.sequence,
                                (*fresh)->anchor.digest);
        }
    }
    auto prepared = orvelplan::PrepareSlotFromOrigin(*in, ctx, o.releaseURL);
    if (prepared.err) return prepared.err;
    const auto& next = prepared.release.next;
    if (!in->slotPrepared) {
        report.finish();
        out << base::format("already current: release=%s sequence=%d digest=%s\n", prepared.release.catalog.release,
                            next.anchor.sequence, next.anchor.digest);
    } else {
        bool replaced = false;
        if (auto e = activatePrepared(*in, next, replaced)) return e;
        report.finish();
        out << base::format("activated release=%s sequence=%d digest=%s\n", prepared.release.catalog.release,
                            next.anchor.sequence, next.anchor.digest)
            << launcherNote(replaced);
    }
    detachProgress(*in);
    out << counterLine(*in) << "\n";
    return {};
}

base::Error runVerify(const EngineOptions& o, std::ostream& out, std::ostream& err) {
    auto lock = lockFolder(o);
    if (!lock) return lock.error();
    auto in = openEngine(o);
    if (!in) return in.error();
    ProgressReport report(err, o.terminal);
    attachProgress(*in, report);
    // An unfinished transaction must be recovered first.
    auto journal = in->checkedStat(orvelplan::store::kJournal);
    if (!journal || *journal) return base::errUpdateFailed;
    auto current = in->Current();
    if (!current) return base::join({base::errUpdateFailed, current.error()});
    if (!*current) return base::errUpdateFailed;
    in->Options.FullVerification = true;
    const auto& active = **current;
    base::Error verr = orvelplan::VerifyRelease(*in, active.release, active.anchor.sequence, active.anchor.digest);
    detachProgress(*in);
    report.finish();
    out << base::format("sequence=%d digest=%s hash_bytes=%d cache_hits=%d trusted=%d verified=%d\n",
                        active.anchor.sequence, active.anchor.digest, in->Counters.HashBytes, in->Counters.CacheHits,
                        in->Counters.TrustedFiles, in->Counters.VerifiedFiles);
    if (verr) out << verr.text() << "\n";
    return verr;
}

base::Error runRollback(const EngineOptions& o, std::ostream& out, std::ostream& err) {
    auto lock = lockFolder(o);
    if (!lock) return lock.error();
    auto in = openEngine(o);
    if (!in) return in.error();
    ProgressReport report(err, o.terminal);
    attachProgress(*in, report);
    if (auto e = orvelplan::Recover(*in)) return base::errorf("recovering an interrupted run: %w", e);
    auto prepared = orvelplan::PrepareRollback(*in);
    if (prepared.err) return prepared.err;
    bool replaced = false;
    if (auto e = activatePrepared(*in, prepared.next, replaced)) return e;
    detachProgress(*in);
    report.finish();
    out << base::format("rolled back to sequence=%d digest=%s\n", prepared.next.anchor.sequence,
                        prepared.next.anchor.digest)
        << launcherNote(replaced);
    return {};
}

}  // namespace orvel

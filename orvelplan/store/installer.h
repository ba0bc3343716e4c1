// The update engine's object: a rooted handle on the installation folder,
// the store under .update/ (store_layout.h), the hardened HTTPS client and the origins
// compiled into the build.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/net/origins.h"
#include "orvelplan/net/transport.h"
#include "orvelplan/store/fs.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

// One signed release: its sequence number and the SHA-256 of its catalog payload.
struct Anchor {
    std::int64_t sequence = 0;
    std::string digest;

    template <class V>
    void jsonFields(V& v) {
        v("sequence", sequence);
        v("digest", digest);
    }
    bool valid() const { return sequence > 0 && lowerHexDigest(digest); }
    bool operator==(const Anchor&) const = default;
};

// The release a folder runs; in a slot store release is always ".".
struct Active {
    std::string release;
    Anchor anchor;
    bool operator==(const Active&) const = default;
};

// The active release (store::kActive).
struct slotState {
    int schema = 0;
    std::string release;
    Anchor anchor;
    std::optional<Anchor> hold;

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("release", release);
        v("anchor", anchor);
        v("hold", hold);
    }
    bool operator==(const slotState&) const = default;
};

// The release head: which release is current and the exact envelope of its
// catalog, so a folder that is current can confirm it cheaply.
struct releaseHead {
    int schema = 0;
    std::string channel;
    Anchor anchor;  // its members stand at the head's own level
    std::string envelope_sha256;
    std::int64_t envelope_size = 0;
    std::int64_t expires_at = 0;

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("channel", channel);
        anchor.jsonFields(v);
        v("envelope_sha256", envelope_sha256);
        v("envelope_size", envelope_size);
        v("expires_at", expires_at);
    }
};

// A stored catalog confirmed current by the release head.
struct storedCatalog {
    std::string bytes;  // the envelope as downloaded
    Manifest manifest;
    slotState state;
    bool base = false;  // no release active yet: the catalog the slot chain starts from
};

struct slotPlan;

// Whether release names the layout before slot transactions,
// store::kOlderReleases + "/<sequence>-<digest>[-repair-<16 hex>]", with anchor's own values.
bool olderLayoutRelease(std::string_view release, const Anchor& anchor);

using ByteProgress = std::function<void(std::int64_t done, std::int64_t total)>;
using FileCountProgress =
    std::function<void(std::int64_t filesDone, std::int64_t filesTotal, std::int64_t bytesDone, std::int64_t bytesTotal)>;

inline constexpr std::size_t kStateDocumentMax = 4096;

// What an installer is told: keys, transport, policies, callbacks and test
// hooks. A parallel run copies it whole to every worker, so a new setting
// reaches the workers without anyone copying it by hand.
struct InstallerOptions {
    PublicKey Public{};
    std::shared_ptr<HTTPDoer> HTTP;
    OriginSet Origins;
    // The caller's own path predicate, on top of SafePath.
    std::function<bool(std::string_view)> Allow;
    const base::Clock* Now = &base::systemClock();
    // Every file is hashed and a failing file does not end the walk.
    bool FullVerification = false;
    int StageWorkers = 0;   // see stageWorkerCount
    int MoveWorkers = 0;    // see slotMoveWorkerCount
    int VerifyWorkers = 0;  // see slotVerifyWorkerCount
    ByteProgress Progress;
    FileCountProgress FileProgress;
    std::function<void(std::string_view phase)> UpdatePhase;
    FileCountProgress InstallProgress;
    // Told of every file staged from the origin: the bytes taken from files
    // already on disk and the bytes downloaded for it.
    std::function<void(std::string_view path, std::int64_t reused, std::int64_t downloaded)> Staged;
    // Free bytes on the installation's volume; the volume is asked when unset.
    std::function<base::Result<std::uint64_t>()> SpaceAvailable;
    // The pause before another attempt of a download; backoff's when unset.
    std::function<std::chrono::nanoseconds(int attempt)> retryDelay;
    // Test hook: called at named durable steps; an error fails the operation there.
    std::function<base::Error(std::string_view point)> Fault;
    // Test hook: asked before downloaded bytes are written to a part or stage
    // file; an error fails that write as the disk would (a full disk where no
    // small volume can be mounted).
    std::function<base::Error(std::string_view path, std::size_t bytes)> diskWrite;
};

// What an installer's work measured, for reports and tests. A parallel run's
// workers count from zero and their counts are merged back.
struct InstallerCounters {
    std::int64_t HashBytes = 0;  // bytes hashed
    std::int64_t CacheHits = 0;  // files confirmed from their recorded measurement
    int TrustedFiles = 0;        // files of the last measurement pass accepted by their listing
    int VerifiedFiles = 0;       // files of the last measurement pass accepted as measured

    // Adds other's counts to these.
    void merge(const InstallerCounters& other);
    bool operator==(const InstallerCounters&) const = default;
};

class Installer {
public:
    RootedDir Root;  // the installation folder, opened once
    InstallerOptions Options;
    InstallerCounters Counters;
    // Per run: the context work runs under (none: one that never ends), whether
    // this is a slot store, and the plan the last preparation recorded.
    std::optional<base::Context> Context;
    bool slot = true;
    std::shared_ptr<slotPlan> slotPrepared;

    void Close() { Root.close(); }

    // A copy for one parallel worker: every option, a root of its own (the
    // folder opened again and proved by handle to be the very same folder,
    // since a root handle cannot be shared), the given context, the same slot
    // state, and counters starting at 0 for the caller to merge back.
    [[nodiscard]] base::Result<Installer> workerCopy(const base::Context& ctx) const;

    // The installer's context, or one that never ends.
    base::Context ctx() const { return Context ? *Context : base::Context::background(*Options.Now); }
    std::int64_t unixNow() const;

    // The active release; none when store::kActive does not exist.
    [[nodiscard]] base::Result<std::optional<Active>> Current();
    // The whole active-release document (same rules as Current).
    [[nodiscard]] base::Result<std::optional<slotState>> currentState();
    // The highest anchor ever accepted; {0, ""} when none was.
    [[nodiscard]] base::Result<Anchor> anchor();

    // Reads one small state document (at most 4096 bytes) strictly.
    template <class T>
    [[nodiscard]] base::Error readJSON(std::string_view path, T& target) {
        auto bytes = readStateBytes(path);
        if (!bytes) return bytes.error();
        return decode(*bytes, target);
    }
    // Replaces a state file atomically and durably.
    [[nodiscard]] base::Error write(std::string_view path, std::string_view bytes);
    template <class T>
    [[nodiscard]] base::Error json(std::string_view path, const T& record) {
        auto bytes = orvelplan::json(record);
        if (!bytes) return bytes.error();
        return write(path, *bytes);
    }

    [[nodiscard]] base::Result<std::optional<FileInfo>> checkedStat(std::string_view path, DirCache* cache = nullptr) const {
        return orvelplan::checkedStat(Root, path, cache);
    }
    // SafePath and the caller's own predicate.
    bool allowed(std::string_view path) const;
    bool origin(std::string_view url) const { return orvelplan::origin(Options.Origins, url); }

    // One download from an allowed origin, at most largest bytes.
    [[nodiscard]] base::Result<std::string> fetch(const base::Context& ctx, std::string_view url, std::size_t largest,
                                                  std::chrono::milliseconds timeout);
    // A stored envelope, read back whole.
    [[nodiscard]] base::Result<std::string> signedManifest(std::string_view path);
    // A catalog of the slot chain: verifyCatalog, then every path allowed and
    // every URL on an allowed origin.
    [[nodiscard]] base::Result<Manifest> slotCatalog(std::string_view envelopeBytes, std::int64_t lowestSequence,
                                                     bool checkValidity, bool acceptRetired, Digest* payloadDigest);
    // The stored catalog of the active release (or of the base) when the
    // origin's release head confirms it is current; nothing on any doubt.
    std::optional<storedCatalog> matchReleaseHead(const base::Context& ctx, std::string_view catalogURL);

private:
    // A stored file opened for reading: reached through no link, and with a
    // single name in a slot store.
    base::Result<OpenFile> openStored(std::string_view path);
    base::Result<std::string> readStateBytes(std::string_view path);
};

struct OpenOptions {
    HTTPOptions http;  // tests trust their own CA here; production keeps the defaults
};

// Opens the store of a slot installation in folder: no folder from there up
// to the volume root may be a link, junction or mount point; the store is made
// when missing. A bad origin or key refuses the whole opening.
[[nodiscard]] base::Result<Installer> OpenSlotInstaller(const base::Path& folder, std::span<const std::uint8_t> publicKey,
                                                        std::span<const std::string> origins,
                                                        std::function<bool(std::string_view)> allow,
                                                        const OpenOptions& options = {});

}  // namespace orvelplan

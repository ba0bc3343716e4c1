#include "orvelplan/store/installer.h"
#include "orvelplan/net/part_download.h"
#include "orvelplan/store/file_reader.h"

#include <cctype>

#include "base/encoding.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/net/url.h"
#include "orvelplan/store/io.h"
#include "orvelplan/store/paths.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

using base::errUpdateRejected;
using base::Error;

namespace {

// Collects a download, refusing anything but 200 and anything over the limit.
class LimitedBody final : public BodySink {
public:
    explicit LimitedBody(std::size_t largest) : largest_(largest) {}
    Error head(const Response& resp) override { return resp.status == 200 ? Error() : errUpdateRejected; }
    Error body(std::span<const std::uint8_t> chunk) override {
        if (bytes.size() + chunk.size() > largest_) return errUpdateRejected;
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return Error();
    }
    std::string bytes;

private:
    std::size_t largest_;
};

}  // namespace

bool olderLayoutRelease(std::string_view release, const Anchor& anchor) {
    const std::string prefix = base::format("%s/%d-%s", store::kOlderReleases, anchor.sequence, anchor.digest);
    if (!base::startsWith(release, prefix)) return false;
    release.remove_prefix(prefix.size());
    if (release.empty()) return true;
    if (!base::startsWith(release, "-repair-") || release.size() != 8 + 16) return false;
    for (char c : release.substr(8)) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

void InstallerCounters::merge(const InstallerCounters& other) {
    HashBytes += other.HashBytes;
    CacheHits += other.CacheHits;
    TrustedFiles += other.TrustedFiles;
    VerifiedFiles += other.VerifiedFiles;
}

std::int64_t Installer::unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Options.Now->wallNow().time_since_epoch()).count();
}

bool Installer::allowed(std::string_view path) const {
    return SafePath(path) && Options.Allow && Options.Allow(path);
}

base::Result<OpenFile> Installer::openStored(std::string_view path) {
    auto info = checkedStat(path);
    if (!info) return base::fail(info.error());
    auto file = Root.openRead(path);
    if (!file) return base::fail(file.error());
    if (slot) {
        if (Error err = singleLink(*file)) return base::fail(err);
    }
    return file;
}

base::Result<std::string> Installer::readStateBytes(std::string_view path) {
    auto file = openStored(path);
    if (!file) return base::fail(file.error());
    auto bytes = file->readUpTo(kStateDocumentMax + 1);
    if (!bytes) return base::fail(bytes.error());
    if (bytes->size() > kStateDocumentMax) return base::fail(errUpdateRejected);
    return bytes;
}

base::Result<std::optional<slotState>> Installer::currentState() {
    slotState s;
    if (Error err = readJSON(store::kActive, s)) {
        if (err.is(base::errNotFound)) return std::optional<slotState>();
        return base::fail(err);
    }
    if (s.schema == 0 && olderLayoutRelease(s.release, s.anchor)) return base::fail(base::errLabSchema);
    if (s.schema != 2 || s.release != "." || !s.anchor.valid()) return base::fail(errUpdateRejected);
    if (s.hold && (!s.hold->valid() || s.hold->sequence < s.anchor.sequence)) return base::fail(errUpdateRejected);
    return std::optional<slotState>(std::move(s));
}

base::Result<std::optional<Active>> Installer::Current() {
    auto s = currentState();
    if (!s) return base::fail(s.error());
    if (!*s) return std::optional<Active>();
    return std::optional<Active>(Active{(*s)->release, (*s)->anchor});
}

base::Result<Anchor> Installer::anchor() {
    Anchor a;
    if (Error err = readJSON(store::kHighest, a)) {
        if (err.is(base::errNotFound)) return Anchor{};
        return base::fail(err);
    }
    if (!a.valid()) return base::fail(errUpdateRejected);
    return a;
}

Error Installer::write(std::string_view path, std::string_view bytes) {
    return spaceShort(writeFileDurably(ctx(), Root, path, bytes));
}

base::Result<std::string> Installer::fetch(const base::Context& ctx, std::string_view url, std::size_t largest,
                                           std::chrono::milliseconds timeout) {
    if (!origin(url)) return base::fail(errUpdateRejected);
    Request req;
    req.url = std::string(url);
    req.headers.push_back({"Cache-Control", "no-cache"});
    req.context = ctx;
    req.timeout = timeout;
    LimitedBody sink(largest);
    auto resp = Options.HTTP->Do(req, sink);
    if (!resp) {
        if (ctx.done()) return base::fail(ctx.cause());
        return base::fail(errUpdateRejected);
    }
    return std::move(sink.bytes);
}

base::Result<std::string> Installer::signedManifest(std::string_view path) {
    auto file = openStored(path);
    if (!file) return base::fail(file.error());
    fileReader raw(*file);
    base::Context c = ctx();
    cancelReader reader(c, raw);
    auto bytes = readUpTo(reader, kCatalogEnvelopeMax + 1);
    if (c.done()) return base::fail(c.cause());
    if (!bytes || bytes->size() > kCatalogEnvelopeMax) return base::fail(errUpdateRejected);
    return bytes;
}

base::Result<Manifest> Installer::slotCatalog(std::string_view envelopeBytes, std::int64_t lowestSequence,
                                              bool checkValidity, bool acceptRetired, Digest* payloadDigest) {
    auto m = verifyCatalog(envelopeBytes, Options.Public,
                           {.now = unixNow(),
                            .lowestSequence = lowestSequence,
                            .checkValidity = checkValidity,
                            .acceptRetired = acceptRetired,
                            .payloadDigest = payloadDigest});
    if (!m) return m;
    for (const File& f : m->files) {
        bool retired = acceptRetired && retiredRootFile(f.path, m->sequence);
        if ((!retired && !allowed(f.path)) || !origin(f.url)) return base::fail(errUpdateRejected);
    }
    return m;
}

std::optional<storedCatalog> Installer::matchReleaseHead(const base::Context& ctx, std::string_view catalogURL) {
    auto u = parseURL(catalogURL);
    if (!u || u->path != "/.release.json" || u->hasQuery) return std::nullopt;
    u->path = "/.release.head.json";
    auto headBytes = fetch(ctx, u->str(), kReleaseHeadMax, std::chrono::seconds(5));
    if (!headBytes) return std::nullopt;
    auto payload = verifiedPayload(*headBytes, Options.Public, kReleaseHeadTag, kReleaseHeadMax, kReleaseHeadMax);
    if (!payload) return std::nullopt;
    releaseHead head;
    if (decode(*payload, head)) return std::nullopt;
    if (head.schema != 1 || head.channel != "orvel" || !head.anchor.valid() || head.anchor.sequence > kMaxSequence ||
        !lowerHexDigest(head.envelope_sha256) || head.envelope_size < 1 ||
        head.envelope_size > static_cast<std::int64_t>(kCatalogEnvelopeMax) || head.expires_at <= unixNow() ||
        head.expires_at > kMaxSequence) {
        return std::nullopt;
    }

    // The head only confirms that nothing newer exists than what is here.
    auto active = currentState();
    if (!active) return std::nullopt;
    if (*active && (*active)->anchor != head.anchor) return std::nullopt;
    auto highest = anchor();
    if (!highest || head.anchor.sequence < highest->sequence ||
        (head.anchor.sequence == highest->sequence && head.anchor.digest != highest->digest)) {
        return std::nullopt;
    }

    const std::string stored = *active ? store::catalog((*active)->anchor.digest) : std::string(store::kBaseRelease);
    auto bytes = signedManifest(stored);
    if (!bytes || static_cast<std::int64_t>(bytes->size()) != head.envelope_size ||
        sha256Hex(*bytes) != head.envelope_sha256) {
        return std::nullopt;
    }
    Digest digest{};
    auto m = slotCatalog(*bytes, 0, true, false, &digest);
    if (!m || m->sequence != head.anchor.sequence || base::hexEncode(digest) != head.anchor.digest ||
        m->expires_at != head.expires_at) {
        return std::nullopt;
    }
    storedCatalog out;
    out.bytes = std::move(*bytes);
    out.manifest = std::move(*m);
    out.base = !*active;
    out.state = *active ? **active : slotState{2, ".", head.anchor, std::nullopt};
    return out;
}

base::Result<Installer> OpenSlotInstaller(const base::Path& folder, std::span<const std::uint8_t> publicKey,
                                          std::span<const std::string> origins,
                                          std::function<bool(std::string_view)> allow, const OpenOptions& options) {
    auto abs = cleanAbsolute(folder);
    if (!abs) return base::fail(abs.error());
    if (Error err = checkFolderChain(*abs)) return base::fail(err);
    if (publicKey.size() != 32) return base::fail(errUpdateRejected);

    Installer in;
    std::copy(publicKey.begin(), publicKey.end(), in.Options.Public.begin());
    in.Options.Allow = std::move(allow);
    auto root = RootedDir::open(*abs);
    if (!root) return base::fail(root.error());
    in.Root = std::move(*root);
    auto http = UpdateHTTP(options.http);
    if (!http) return base::fail(http.error());
    in.Options.HTTP = std::move(*http);
    auto parsed = parseOrigins(origins);
    if (!parsed) return base::fail(parsed.error());  // a rejection that names the entry
    in.Options.Origins = std::move(*parsed);

    auto store = in.checkedStat(store::kFolder);
    if (!store) return base::fail(store.error());
    if (!*store) {
        if (Error err = in.Root.mkdir(store::kFolder)) return base::fail(err);
    } else if (!(*store)->isDir()) {
        return base::fail(errUpdateRejected);
    }
    return in;
}

base::Result<Installer> Installer::workerCopy(const base::Context& ctx) const {
    auto copy = RootedDir::open(Root.path(), Root.resolver());
    if (!copy) return base::fail(copy.error());
    auto mine = Root.openDirectory(".");
    if (!mine) return base::fail(mine.error());
    auto theirs = copy->openDirectory(".");
    if (!theirs) return base::fail(theirs.error());
    auto a = mine->info();
    if (!a) return base::fail(a.error());
    auto b = theirs->info();
    if (!b) return base::fail(b.error());
    if (a->volume != b->volume || a->fileId != b->fileId || a->fileId == 0) return base::fail(base::errUpdateRejected);
    Installer w;
    w.Root = std::move(*copy);
    w.Options = Options;
    w.Context = ctx;
    w.slot = slot;
    w.slotPrepared = slotPrepared;
    return w;
}

}  // namespace orvelplan

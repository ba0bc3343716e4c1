#include "tools/orvel/publisher.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <system_error>

#include "base/durable_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/fresh/pack_writer.h"
#include "orvelplan/net/url.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/paths.h"
#include "tools/orvel/keys.h"
#include "tools/orvel/patches.h"

namespace orvel {

namespace fs = std::filesystem;
using orvelplan::Manifest;

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::int64_t kPackFileMax = orvelplan::kPackSizeMax;  // what a pack index may list
constexpr std::size_t kPackIndexPacksMax = orvelplan::kPacksMax;
constexpr std::int64_t kPackTotalMax = orvelplan::kPacksTotalMax;

base::Error streamFailure(std::string_view op, const base::Path& p) {
    return base::errorf("%s %s failed", op, base::pathText(p));
}

// Reads source in chunks, hashing it and handing each chunk to sink.
template <class Sink>
base::Result<std::pair<std::string, std::int64_t>> hashFile(const base::Path& source, Sink&& sink) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return base::fail(streamFailure("opening", source));
    orvelplan::Sha256 h;
    std::string buf(kChunk, '\0');
    std::int64_t total = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        std::string_view piece(buf.data(), n);
        h.update(piece);
        total += static_cast<std::int64_t>(n);
        if (auto err = sink(piece)) return base::fail(err);
    }
    if (in.bad()) return base::fail(streamFailure("reading", source));
    return std::pair{base::hexEncode(h.finish()), total};
}

// The name of a temporary file beside target: hidden, unpredictable, and
// never one the web server is asked for.
std::string tempName(const base::Path& target) {
    auto rnd = orvelplan::randomHex(8);
    std::string suffix = rnd ? *rnd : std::string("0");
    return "." + base::pathText(target.filename()) + ".tmp-" + suffix;
}

void removeQuietly(const base::Path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Copies source to the object target, checking it still holds sha256. The
// caller flushes the folder once all objects are in place.
base::Error writeObject(const base::Path& source, const base::Path& target, const std::string& sha256) {
    auto out = base::DurableFile::create(target, tempName(target), 0644);
    if (!out) return out.error();
    auto copied = hashFile(source, [&](std::string_view piece) { return out->write(piece); });
    if (!copied) return copied.error();
    if (copied->first != sha256) return base::errorf("%s changed while it was published", base::pathText(source));
    return out->commit(base::FolderSync::later);
}

// An object already on the origin is kept when its bytes are right.
bool objectPresent(const base::Path& target, const GameFile& f) {
    std::error_code ec;
    auto st = fs::symlink_status(target, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    auto got = hashFile(target, [](std::string_view) { return base::Error{}; });
    return got && got->first == f.sha256 && got->second == f.size;
}

base::Result<std::string> checkedBaseURL(std::string_view text) {
    std::string base(text);
    if (!base.empty() && base.back() == '/') base.pop_back();
    auto u = orvelplan::parseURL(base);
    const std::string probe = base + "/files/" + std::string(64, '0');
    if (!u || u->scheme != "https" || !u->path.empty() || u->hasQuery || u->hasFragment || u->hasUserInfo ||
        !orvelplan::catalogFileURL(probe)) {
        return base::fail(
            base::errorf("--base-url %q must be https://HOST[:PORT] with no path, and port 443 or 8443 if any", text));
    }
    return base;
}

bool releaseName(std::string_view name) {
    static const std::regex re("^[A-Za-z0-9._-]{1,64}$");
    return std::regex_match(name.begin(), name.end(), re);
}

struct PackPlan {
    std::vector<orvelplan::packObject> objects;
    std::int64_t bytes = 0;
};

// Groups objects, in catalog order, into packs of at most packSize bytes of
// objects; an object larger than that gets a pack of its own.
std::vector<PackPlan> planPacks(const std::vector<orvelplan::packObject>& objects, std::int64_t packSize) {
    std::vector<PackPlan> plans;
    PackPlan cur;
    for (const auto& o : objects) {
        if (!cur.objects.empty() && cur.bytes + o.size > packSize) {
            plans.push_back(std::move(cur));
            cur = {};
        }
        cur.objects.push_back(o);
        cur.bytes += o.size;
    }
    if (!cur.objects.empty()) plans.push_back(std::move(cur));
    return plans;
}

base::Error makeFolder(const base::Path& p) {
    if (auto err = base::createDirectories(p, 0755)) return base::errorf("creating %s: %w", base::pathText(p), err);
    return {};
}

}  // namespace

base::Error writeFileAtomic(const base::Path& target, std::string_view bytes) {
    return base::writeFileDurably(target, bytes, tempName(target), 0644);
}

base::Result<std::vector<GameFile>> scanGame(const base::Path& game) {
    std::error_code ec;
    auto top = fs::symlink_status(game, ec);
    if (ec || !fs::is_directory(top)) {
        return base::fail(base::errorf("--game %s is not a folder", base::pathText(game)));
    }
    std::vector<GameFile> files;
    std::vector<std::string> refused;
    fs::recursive_directory_iterator it(game, fs::directory_options::none, ec), end;
    if (ec) return base::fail(base::errorf("listing %s: %s", base::pathText(game), ec.message()));
    for (; it != end; it.increment(ec)) {
        if (ec) return base::fail(base::errorf("listing %s: %s", base::pathText(game), ec.message()));
        const fs::directory_entry& e = *it;
        std::string rel = base::pathText(e.path().lexically_relative(game));
        std::replace(rel.begin(), rel.end(), '\\', '/');
        auto st = e.symlink_status(ec);
        if (ec) return base::fail(base::errorf("%s: %s", rel, ec.message()));
        if (fs::is_symlink(st)) {
            refused.push_back(rel + " (link)");
            it.disable_recursion_pending();
            continue;
        }
        if (fs::is_directory(st)) continue;
        if (!fs::is_regular_file(st)) {
            refused.push_back(rel + " (not a regular file)");
            continue;
        }
        if (!orvelplan::SafePath(rel)) {
            refused.push_back(rel);
            continue;
        }
        files.push_back(GameFile{rel, e.path(), 0, {}});
    }
    if (!refused.empty()) {
        std::sort(refused.begin(), refused.end());
        std::string list;
        for (const auto& r : refused) list += "\n  " + r;
        return base::fail(
            base::errorf("the managed-path policy refuses %d path(s) of the game folder:%s", refused.size(), list));
    }
    if (files.empty()) return base::fail(base::errorf("the game folder %s holds no files", base::pathText(game)));
    if (files.size() > orvelplan::kMaxCatalogFiles) {
        return base::fail(
            base::errorf("%d files; a catalog holds at most %d", files.size(), orvelplan::kMaxCatalogFiles));
    }
    std::sort(files.begin(), files.end(), [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
    for (auto& f : files) {
        auto got = hashFile(f.source, [](std::string_view) { return base::Error{}; });
        if (!got) return base::fail(got.error());
        f.sha256 = got->first;
        f.size = got->second;
        if (f.size > orvelplan::kMaxFileSize) {
            return base::fail(base::errorf("%s is larger than %d bytes", f.path, orvelplan::kMaxFileSize));
        }
    }
    return files;
}

base::Result<std::optional<PublishedCatalog>> publishedCatalog(const base::Path& origin,
                                                               const orvelplan::PublicKey& key) {
    const base::Path path = origin / ".release.json";
    auto bytes = base::readFileLimited(path, orvelplan::kCatalogEnvelopeMax);
    if (!bytes) {
        if (bytes.error().is(base::errNotFound)) return std::optional<PublishedCatalog>{};
        return base::fail(bytes.error());
    }
    orvelplan::Digest digest{};
    orvelplan::CatalogCheck check;
    check.checkValidity = false;  // an expired catalog still fixes the sequence
    check.acceptRetired = true;
    check.payloadDigest = &digest;
    auto m = orvelplan::verifyCatalog(*bytes, key, check);
    if (!m) {
        return base::fail(base::errorf("%s is not a catalog signed by this key: %w", base::pathText(path), m.error()));
    }
    return std::optional<PublishedCatalog>{PublishedCatalog{std::move(*bytes), std::move(*m), base::hexEncode(digest)}};
}

base::Result<std::int64_t> publishedSequence(const base::Path& origin, const orvelplan::PublicKey& key) {
    auto published = publishedCatalog(origin, key);
    if (!published) return base::fail(published.error());
    return *published ? (*published)->catalog.sequence : 0;
}

namespace {

base::Error checkedValidDays(int days) {
    if (days < 1 || days > kMaxValidDays) return base::errorf("--valid-days must be from 1 to %d", kMaxValidDays);
    return {};
}

// The release name the options give, once every value is within its bounds.
base::Result<std::string> checkedOptions(const PublishOptions& o) {
    if (o.sequence < 1 || o.sequence > orvelplan::kMaxSequence) {
        return base::fail(base::errorf("--sequence must be from 1 to %d", orvelplan::kMaxSequence));
    }
    if (auto err = checkedValidDays(o.validDays)) return base::fail(err);
    if (o.minLauncher < 0 || o.minLauncher > 2147483647) {
        return base::fail(base::errorf("--min-launcher must be from 0 to 2147483647"));
    }
    if (o.packSize < 1 || o.packSize > kPackFileMax) {
        return base::fail(base::errorf("--pack-size must be from 1 to %d", kPackFileMax));
    }
    if (o.chunkThreshold < 0 || o.chunkThreshold > orvelplan::kMaxFileSize) {
        return base::fail(base::errorf("--chunk-threshold must be from 0 to %d", orvelplan::kMaxFileSize));
    }
    std::string release = o.release.empty() ? "r" + std::to_string(o.sequence) : o.release;
    if (!releaseName(release)) {
        return base::fail(base::errorf("release name %q: letters, digits, '.', '_' and '-' only, 1 to 64", release));
    }
    return release;
}

// Makes the origin folder and refuses a sequence that does not rise above the
// one it already publishes.
base::Error checkOrigin(const PublishOptions& o, const orvelplan::PublicKey& pub) {
    if (auto err = makeFolder(o.origin)) return err;
    auto published = publishedSequence(o.origin, pub);
    if (!published) return published.error();
    if (o.sequence <= *published) {
        return base::errorf("sequence %d is not above %d, the sequence %s already publishes", o.sequence, *published,
                            base::pathText(o.origin));
    }
    return {};
}

std::int64_t nowOrClock(std::int64_t now) {
    if (now != 0) return now;
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The catalog of the scanned files, every file fetched from baseURL/files/<sha256>.
base::Result<Manifest> makeCatalog(const PublishOptions& o, const std::string& release, const std::string& baseURL,
                                   const std::vector<GameFile>& files, std::int64_t now) {
    Manifest m;
    m.schema = 1;
    m.channel = "orvel";
    m.sequence = o.sequence;
    m.release = release;
    m.min_launcher = o.minLauncher;
    m.issued_at = now;
    m.expires_at = now + std::int64_t{o.validDays} * 86400;
    std::int64_t releaseBytes = 0;
    for (const auto& f : files) {
        m.files.push_back(orvelplan::File{f.path, baseURL + "/files/" + f.sha256, f.size, f.sha256});
        releaseBytes += f.size;
    }
    if (releaseBytes > orvelplan::kMaxReleaseSize) {
        return base::fail(
            base::errorf("the release holds %d bytes; at most %d", releaseBytes, orvelplan::kMaxReleaseSize));
    }
    return m;
}

// The signed catalog envelope, checked as the launcher will check it before
// anything reaches the origin.
base::Result<std::string> signCatalog(const std::string& payload, std::int64_t sequence,
                                      const orvelplan::SigningKey& key, std::int64_t now) {
    auto envelope = orvelplan::makeEnvelope(orvelplan::kCatalogTag, payload, key);
    if (!envelope) return base::fail(envelope.error());
    orvelplan::CatalogCheck check;
    check.now = now;
    check.lowestSequence = sequence;
    if (auto ok = orvelplan::verifyCatalog(*envelope, key.publicKey(), check); !ok) return base::fail(ok.error());
    return envelope;
}

// Every distinct content into origin/files, named by its SHA-256; an object
// already there with the right bytes is kept. Returns the objects in catalog
// order, for packing.
base::Result<std::vector<orvelplan::packObject>> writeObjects(const base::Path& objectsDir,
                                                              const std::vector<GameFile>& files,
                                                              PublishResult& result) {
    if (auto err = makeFolder(objectsDir)) return base::fail(err);
    std::vector<orvelplan::packObject> objects;
    std::set<std::string> seen;
    for (const auto& f : files) {
        if (!seen.insert(f.sha256).second) continue;
        const base::Path target = objectsDir / f.sha256;
        if (!objectPresent(target, f)) {
            if (auto err = writeObject(f.source, target, f.sha256)) return base::fail(err);
            ++result.objectsWritten;
        }
        objects.push_back(orvelplan::packObject{f.sha256, f.size, target});
    }
    result.objects = static_cast<int>(objects.size());
    if (auto err = base::syncFolder(objectsDir)) return base::fail(err);
    return objects;
}

// The objects packed into origin/packs, each pack named by its SHA-256, and
// listed in index. Objects whose pack would be too large for an index stay
// unpacked (result.unpacked).
base::Error writePacks(const base::Path& packsDir, const std::vector<orvelplan::packObject>& objects,
                       const PublishOptions& o, const std::string& baseURL, orvelplan::packIndex& index,
                       PublishResult& result) {
    if (auto err = makeFolder(packsDir)) return err;
    std::int64_t packTotal = 0;
    for (const auto& plan : planPacks(objects, o.packSize)) {
        const base::Path temp = packsDir / tempName(packsDir / "pack.tar.gz");
        auto written = orvelplan::writePack(temp, plan.objects);
        if (!written) return base::errorf("writing a pack: %w", written.error());
        if (written->size > kPackFileMax) {
            // Too large for the index: these objects come file by file.
            removeQuietly(temp);
            for (const auto& ob : plan.objects) result.unpacked.push_back(ob.sha256);
            continue;
        }
        const base::Path target = packsDir / (written->sha256 + ".tar.gz");
        if (auto err = base::placeFileDurably(temp, target, base::FolderSync::later)) return err;
        index.packs.push_back(
            orvelplan::pack{baseURL + "/packs/" + written->sha256 + ".tar.gz", written->sha256, written->size});
        packTotal += written->size;
    }
    if (index.packs.size() > kPackIndexPacksMax || packTotal > kPackTotalMax) {
        return base::errorf(
            "%d packs of %d bytes; an index lists at most %d packs and %d bytes: "
            "raise --pack-size",
            index.packs.size(), packTotal, kPackIndexPacksMax, kPackTotalMax);
    }
    if (auto err = base::syncFolder(packsDir)) return err;
    result.packs = static_cast<int>(index.packs.size());
    result.packBytes = packTotal;
    return {};
}

// The signed pack index as origin/.packs.json; without packs, any index left
// by an earlier release is removed so that it cannot outlive it.
base::Error writePackIndex(const base::Path& origin, const orvelplan::packIndex& index,
                           const orvelplan::SigningKey& key) {
    if (index.packs.empty()) {
        removeQuietly(origin / ".packs.json");
        return {};
    }
    auto payload = orvelplan::json(index);
    if (!payload) return payload.error();
    auto envelope = orvelplan::makeEnvelope(orvelplan::kPackIndexTag, *payload, key);
    if (!envelope) return envelope.error();
    if (envelope->size() > orvelplan::kPackIndexMax) {
        return base::errorf("the pack index is larger than %d bytes: raise --pack-size", orvelplan::kPackIndexMax);
    }
    return writeFileAtomic(origin / ".packs.json", *envelope);
}

// The signed release head as origin/.release.head.json: the anchor and the
// digest and size of the catalog envelope it points at.
base::Error writeHead(const base::Path& origin, const orvelplan::Anchor& anchor, const std::string& catalogEnvelope,
                      std::int64_t expiresAt, const orvelplan::SigningKey& key) {
    orvelplan::releaseHead head;
    head.schema = 1;
    head.channel = "orvel";
    head.anchor = anchor;
    head.envelope_sha256 = orvelplan::sha256Hex(catalogEnvelope);
    head.envelope_size = static_cast<std::int64_t>(catalogEnvelope.size());
    head.expires_at = expiresAt;
    auto payload = orvelplan::json(head);
    if (!payload) return payload.error();
    auto envelope = orvelplan::makeEnvelope(orvelplan::kReleaseHeadTag, *payload, key);
    if (!envelope) return envelope.error();
    return writeFileAtomic(origin / ".release.head.json", *envelope);
}

}  // namespace

base::Result<PublishResult> publishRelease(const PublishOptions& o) {
    auto release = checkedOptions(o);
    if (!release) return base::fail(release.error());
    auto baseURL = checkedBaseURL(o.baseURL);
    if (!baseURL) return base::fail(baseURL.error());
    auto key = loadKeyFile(o.keyFile);
    if (!key) return base::fail(key.error());
    if (auto err = checkOrigin(o, key->publicKey())) return base::fail(err);
    auto files = scanGame(o.game);
    if (!files) return base::fail(files.error());

    const std::int64_t now = nowOrClock(o.now);
    auto m = makeCatalog(o, *release, *baseURL, *files, now);
    if (!m) return base::fail(m.error());
    auto payload = orvelplan::json(*m);
    if (!payload) return base::fail(payload.error());
    auto catalogEnvelope = signCatalog(*payload, o.sequence, *key, now);
    if (!catalogEnvelope) {
        return base::fail(base::errorf("the catalog made from %s does not pass the launcher's checks: %w",
                                       base::pathText(o.game), catalogEnvelope.error()));
    }
    PublishResult result;
    result.catalog = *m;
    result.digest = orvelplan::sha256Hex(*payload);
    const orvelplan::Anchor anchor{o.sequence, result.digest};

    // Objects, packs and chunk indexes first, then the pack index, the patch
    // map, the catalog and last the head: nothing signed is ever visible
    // before everything it names.
    auto objects = writeObjects(o.origin / "files", *files, result);
    if (!objects) return base::fail(objects.error());
    orvelplan::packIndex index;
    index.schema = 1;
    index.channel = "orvel";
    index.anchor = anchor;
    index.expires_at = m->expires_at;
    if (auto err = writePacks(o.origin / "packs", *objects, o, *baseURL, index, result)) return base::fail(err);
    // The previous map only offers objects to reuse; one that does not check
    // out is ignored and its files chunked again.
    auto previous = publishedPatchMap(o.origin, key->publicKey(), std::nullopt);
    auto entries = writeChunkIndexes(o.origin, *files, o.chunkThreshold, *baseURL,
                                     previous ? *previous : std::nullopt, result.chunks);
    if (!entries) return base::fail(entries.error());
    if (auto err = writePackIndex(o.origin, index, *key)) return base::fail(err);
    const orvelplan::patchMap patches{1, "orvel", anchor, m->expires_at, std::move(*entries)};
    if (auto err = writePatchMap(o.origin, patches, *key)) return base::fail(err);
    if (auto err = writeFileAtomic(o.origin / ".release.json", *catalogEnvelope)) return base::fail(err);
    if (auto err = writeHead(o.origin, anchor, *catalogEnvelope, m->expires_at, *key)) return base::fail(err);
    return result;
}

namespace {

// The pack index origin publishes for the catalog with anchor; none when the
// origin has no index. An index signed by another key, or made for another
// catalog (a publication that stopped halfway), is refused: re-signing it
// would vouch for packs of content nobody checked.
base::Result<std::optional<orvelplan::packIndex>> publishedPackIndex(const base::Path& origin,
                                                                     const orvelplan::Anchor& anchor,
                                                                     const orvelplan::PublicKey& key) {
    const base::Path path = origin / ".packs.json";
    auto bytes = base::readFileLimited(path, orvelplan::kPackIndexMax);
    if (!bytes) {
        if (bytes.error().is(base::errNotFound)) return std::optional<orvelplan::packIndex>{};
        return base::fail(bytes.error());
    }
    auto payload = orvelplan::verifiedPayload(*bytes, key, orvelplan::kPackIndexTag, orvelplan::kPackIndexMax,
                                              orvelplan::kPackIndexMax);
    if (!payload) {
        return base::fail(
            base::errorf("%s is not a pack index signed by this key: %w", base::pathText(path), payload.error()));
    }
    orvelplan::packIndex index;
    if (auto err = orvelplan::decode(*payload, index)) {
        return base::fail(base::errorf("%s is not a pack index: %w", base::pathText(path), err));
    }
    if (index.schema != 1 || index.channel != "orvel" || index.anchor != anchor || index.packs.empty()) {
        return base::fail(base::errorf("%s was not made for the published catalog (sequence %d): publish again",
                                       base::pathText(path), anchor.sequence));
    }
    return std::optional<orvelplan::packIndex>{std::move(index)};
}

}  // namespace

base::Result<RefreshResult> refreshRelease(const RefreshOptions& o) {
    if (auto err = checkedValidDays(o.validDays)) return base::fail(err);
    auto key = loadKeyFile(o.keyFile);
    if (!key) return base::fail(key.error());
    auto published = publishedCatalog(o.origin, key->publicKey());
    if (!published) return base::fail(published.error());
    if (!*published) {
        return base::fail(base::errorf("%s publishes no release: run orvel publish first", base::pathText(o.origin)));
    }
    const Manifest& current = (*published)->catalog;
    const orvelplan::Anchor currentAnchor{current.sequence, (*published)->digest};
    if (current.sequence >= orvelplan::kMaxSequence) {
        return base::fail(base::errorf("sequence %d is the last one a catalog may carry", current.sequence));
    }
    auto currentIndex = publishedPackIndex(o.origin, currentAnchor, key->publicKey());
    if (!currentIndex) return base::fail(currentIndex.error());
    auto currentPatches = publishedPatchMap(o.origin, key->publicKey(), currentAnchor);
    if (!currentPatches) return base::fail(currentPatches.error());

    // Same release name, launcher floor and files (URLs included): only the
    // sequence and the validity period change, so a folder on the previous
    // sequence finds every file already right and downloads nothing.
    const std::int64_t now = nowOrClock(o.now);
    Manifest m = current;
    m.sequence = current.sequence + 1;
    m.issued_at = now;
    m.expires_at = now + std::int64_t{o.validDays} * 86400;
    auto payload = orvelplan::json(m);
    if (!payload) return base::fail(payload.error());
    auto catalogEnvelope = signCatalog(*payload, m.sequence, *key, now);
    if (!catalogEnvelope) {
        return base::fail(
            base::errorf("the refreshed catalog does not pass the launcher's checks: %w", catalogEnvelope.error()));
    }
    RefreshResult result;
    result.catalog = m;
    result.digest = orvelplan::sha256Hex(*payload);
    result.previousSequence = current.sequence;
    const orvelplan::Anchor anchor{m.sequence, result.digest};

    // The catalog before the index: the engine accepts an index made for an
    // older sequence than the catalog, never a newer one, so a first
    // installation that falls between the two writes still uses the packs.
    // The head last, as in a publication.
    if (auto err = writeFileAtomic(o.origin / ".release.json", *catalogEnvelope)) return base::fail(err);
    if (*currentIndex) {
        orvelplan::packIndex index = **currentIndex;  // the same packs: their content did not change
        index.anchor = anchor;
        index.expires_at = m.expires_at;
        if (auto err = writePackIndex(o.origin, index, *key)) return base::fail(err);
        result.packs = static_cast<int>(index.packs.size());
    }
    if (*currentPatches) {
        // The same indexes: the files did not change. The map names exactly
        // one release, so it follows the catalog to the new anchor.
        orvelplan::patchMap patches = **currentPatches;
        patches.anchor = anchor;
        patches.expires_at = m.expires_at;
        if (auto err = writePatchMap(o.origin, patches, *key)) return base::fail(err);
        result.chunkIndexes = static_cast<int>(patches.indexes.size());
    }
    if (auto err = writeHead(o.origin, anchor, *catalogEnvelope, m.expires_at, *key)) return base::fail(err);
    return result;
}

}  // namespace orvel

#include "orvelplan/delta/patch_map.h"

#include <unordered_set>

#include "base/encoding.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/net/url.h"
#include "orvelplan/slot/slot_plan.h"

namespace orvelplan {

using base::errUpdateRejected;

const patchEntry* patchMap::find(std::string_view fileSha256) const {
    for (const patchEntry& e : indexes) {
        if (e.file == fileSha256) return &e;
    }
    return nullptr;
}

std::string patchesEndpoint(std::string_view catalogURL) {
    auto u = parseURL(catalogURL);
    if (!u || u->path != "/.release.json" || catalogURL.ends_with('?')) return {};
    u->path = "/.patches.json";
    return u->str();
}

base::Result<patchMap> checkPatchMap(std::string_view payload, const Anchor& anchor, std::int64_t now,
                                     const std::function<bool(std::string_view url)>& allowed) {
    if (payload.size() > kPatchMapMax) return base::fail(errUpdateRejected);
    patchMap m;
    if (base::Error err = decode(payload, m)) return base::fail(rejectedWith(err));
    if (m.schema != 1 || m.channel != "orvel" || !m.anchor.valid() || m.anchor != anchor) {
        return base::fail(errUpdateRejected);
    }
    if (now >= m.expires_at || m.expires_at > kMaxSequence) return base::fail(errUpdateRejected);
    if (m.indexes.empty() || m.indexes.size() > kPatchEntriesMax) return base::fail(errUpdateRejected);
    std::unordered_set<std::string> seen;
    for (const patchEntry& e : m.indexes) {
        if (!lowerHexDigest(e.file) || !seen.insert(e.file).second || !lowerHexDigest(e.sha256)) {
            return base::fail(errUpdateRejected);
        }
        if (e.size < static_cast<std::int64_t>(kChunkIndexHeader + kChunkIndexEntry) || e.size > kChunkIndexMax) {
            return base::fail(errUpdateRejected);
        }
        auto u = parseURL(e.url);
        if (!u || u->hasQuery || u->hasFragment || u->hasUserInfo || !allowed || !allowed(e.url) ||
            u->path != "/chunks/" + e.sha256) {
            return base::fail(errUpdateRejected);
        }
    }
    return m;
}

base::Result<patchMap> verifyPatchMap(Installer& in, std::string_view envelope, const Anchor& anchor) {
    auto payload = verifiedPayload(envelope, in.Options.Public, kPatchMapTag, kPatchMapMax, kPatchMapMax);
    if (!payload) return base::fail(rejectedWith(payload.error()));
    return checkPatchMap(*payload, anchor, in.unixNow(), [&](std::string_view url) { return in.origin(url); });
}

base::Result<chunkIndex> checkedChunkIndex(std::string_view bytes, const patchEntry& entry, const File& f) {
    if (f.size < 1 || f.size > kMaxFileSize || entry.file != f.sha256 || entry.size > largestChunkIndex(f.size)) {
        return base::fail(errUpdateRejected);
    }
    if (static_cast<std::int64_t>(bytes.size()) != entry.size || sha256Hex(bytes) != entry.sha256) {
        return base::fail(errUpdateRejected);
    }
    auto idx = decodeChunkIndex(bytes);
    if (!idx) return base::fail(idx.error());
    if (idx->size != f.size || base::hexEncode(idx->file) != f.sha256) return base::fail(errUpdateRejected);
    return idx;
}

}  // namespace orvelplan

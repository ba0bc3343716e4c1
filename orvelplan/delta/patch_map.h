// The patch map: a signed document, published beside the catalog, that names
// for each large file of one release (by the file's SHA-256) the chunk index
// object a launcher may patch it with. It is bound to the release's anchor, so
// a map of another release (older or newer) is never used with this one.
//
//   {"schema":1,"channel":"orvel","sequence":…,"digest":…,"expires_at":…,
//    "indexes":[{"file":<sha256 of the file>,"url":…,"size":…,"sha256":<of the index>},…]}
//
// Index objects are content-addressed: their URL's path is "/chunks/" + their
// SHA-256. A launcher that does not look for the map, or an origin without
// one, updates exactly as before: whole files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/delta/chunk_index.h"
#include "orvelplan/store/installer.h"

namespace orvelplan {

// Limits of the map. 16384 entries cover a release of the largest size cut
// into files of 4 MiB, the publisher's threshold.
inline constexpr std::size_t kPatchMapMax = 8u << 20;  // envelope and payload
inline constexpr std::size_t kPatchEntriesMax = 16384;

struct patchEntry {
    std::string file;  // SHA-256 of the file the index describes
    std::string url;   // where the index object is downloaded
    std::int64_t size = 0;
    std::string sha256;  // of the index object

    template <class V>
    void jsonFields(V& v) {
        v("file", file);
        v("url", url);
        v("size", size);
        v("sha256", sha256);
    }
    bool operator==(const patchEntry&) const = default;
};

struct patchMap {
    int schema = 0;
    std::string channel;
    Anchor anchor;  // its members stand at the map's own level
    std::int64_t expires_at = 0;
    std::vector<patchEntry> indexes;

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("channel", channel);
        anchor.jsonFields(v);
        v("expires_at", expires_at);
        v("indexes", indexes);
    }
    bool operator==(const patchMap&) const = default;

    // The entry for the file with that SHA-256, or none.
    [[nodiscard]] const patchEntry* find(std::string_view fileSha256) const;
};

// The map's URL beside the catalog's ("/.release.json" becomes
// "/.patches.json"); empty when the catalog URL has another path or ends with
// an empty query marker.
[[nodiscard]] std::string patchesEndpoint(std::string_view catalogURL);

// The map a payload holds, refused (base::errUpdateRejected) unless it decodes
// strictly with schema 1, channel "orvel", exactly the anchor given, now before
// expires_at (at most 2^53 - 1), and 1 to kPatchEntriesMax entries, each with
// a file digest not seen before in the map, an index SHA-256, a size from the
// smallest index to kChunkIndexMax, and a URL that parses, has no query
// marker, passes allowed and whose path is "/chunks/" + sha256.
[[nodiscard]] base::Result<patchMap> checkPatchMap(std::string_view payload, const Anchor& anchor, std::int64_t now,
                                                   const std::function<bool(std::string_view url)>& allowed);

// checkPatchMap of a signed envelope (the patch-map tag, kPatchMapMax) against
// the Installer's key, clock and origins.
[[nodiscard]] base::Result<patchMap> verifyPatchMap(Installer& in, std::string_view envelope, const Anchor& anchor);

// The index object bytes downloaded for entry, for the catalog file f:
// refused (base::errUpdateRejected) unless f has 1 byte to 8 GiB, the entry
// names f and an index size f can have (largestChunkIndex: download no more
// than that), and the bytes have the entry's size and SHA-256, decode
// (decodeChunkIndex) and describe f's size and SHA-256.
[[nodiscard]] base::Result<chunkIndex> checkedChunkIndex(std::string_view bytes, const patchEntry& entry,
                                                         const File& f);

}  // namespace orvelplan

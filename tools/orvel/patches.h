// Publishing small patches for large files: a chunk index object for every
// file of at least the threshold (origin/chunks/<sha256 of the object>), and
// the signed patch map (origin/.patches.json) that names them for one release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/delta/patch_map.h"
#include "tools/orvel/publisher.h"

namespace orvel {

// The map origin publishes, signed by key; none when there is none. With an
// anchor, a map made for another release is refused (a publication that
// stopped halfway: publish again); without one (the previous release's map,
// whose objects a publication may reuse) any anchor and expiry will do.
[[nodiscard]] base::Result<std::optional<orvelplan::patchMap>> publishedPatchMap(
    const base::Path& origin, const orvelplan::PublicKey& key, const std::optional<orvelplan::Anchor>& anchor);

// Writes the index objects of every distinct content of at least threshold
// bytes (none when threshold is 0) into origin/chunks and returns the map's
// entries, in file order. An object the previous map names and origin still
// holds is reused when it checks out against the file; any other file is
// chunked, and refused if it no longer has the digest it was scanned with.
[[nodiscard]] base::Result<std::vector<orvelplan::patchEntry>> writeChunkIndexes(
    const base::Path& origin, const std::vector<GameFile>& files, std::int64_t threshold, const std::string& baseURL,
    const std::optional<orvelplan::patchMap>& previous, ChunkResult& result);

// The signed map as origin/.patches.json; without entries, any map left by
// an earlier release is removed.
[[nodiscard]] base::Error writePatchMap(const base::Path& origin, const orvelplan::patchMap& map,
                                        const orvelplan::SigningKey& key);

}  // namespace orvel

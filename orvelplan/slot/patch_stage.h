// Staging a changed file from a patch: the chunks the new file shares with
// files already on disk are copied from them, the others are downloaded by
// ranges of the file's own URL, and the assembled file is checked against the
// catalog like any download. Whatever goes wrong on the way, the caller
// downloads the whole file instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "orvelplan/delta/patch_map.h"
#include "orvelplan/slot/slot_files.h"

namespace orvelplan {

// The verified patch map beside catalogURL for the release anchor names; none
// when the URL has no map beside it or the map cannot be downloaded or is
// refused: the update then stages whole files, as without a map.
[[nodiscard]] std::optional<patchMap> patchMapFor(Installer& in, const base::Context& ctx, std::string_view catalogURL,
                                                  const Anchor& anchor);

// The live files a patched file may take chunks from (paths relative to the
// installation root), each cut at most once per chunking parameters however
// many files ask, from any worker.
class patchSources {
public:
    explicit patchSources(std::vector<std::string> paths) : paths_(std::move(paths)) {}

    struct located {
        std::size_t source = 0;  // in paths()
        std::int64_t offset = 0;
    };
    using chunkPlaces = std::map<Digest, located>;

    const std::vector<std::string>& paths() const { return paths_; }
    // Where each chunk of the sources cut with params lies (the first place
    // found, sources in order). A source shorter than params.min, or one that
    // cannot be read or cut, adds nothing. Cut once per parameters: the
    // workers asking meanwhile wait for that cut.
    [[nodiscard]] std::shared_ptr<const chunkPlaces> places(Installer& in, const base::Context& ctx,
                                                            const chunkParams& params);

private:
    std::vector<std::string> paths_;
    std::mutex mu_;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::shared_ptr<const chunkPlaces>> cut_;
};

// What one patched staging did.
struct patchStaged {
    std::string fingerprint;     // of the staged file
    std::int64_t reused = 0;     // bytes copied from local files
    std::int64_t downloaded = 0;  // bytes received by ranges, gaps and retries included
};

struct patchJob {
    const patchEntry* entry = nullptr;  // the map's entry for the file
    patchSources* sources = nullptr;
    int workers = 0;  // requests in flight (fetchRanges)
    // The bytes the ranges will download, known before the first one is asked for.
    std::function<void(std::int64_t planned)> planned;
};

// Stages entry at stagePath from local chunks and ranges. report gets the
// running count of the ranges' bytes (up to what planned announced).
[[nodiscard]] base::Result<patchStaged> slotStagePatch(Installer& in, const base::Context& ctx,
                                                       std::string_view stagePath, const stageEntry& entry,
                                                       const patchJob& job, const stagePulse& pulse,
                                                       const stageReport& report);

}  // namespace orvelplan

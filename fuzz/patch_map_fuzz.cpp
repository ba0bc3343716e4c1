// Arbitrary bytes as the payload of a patch map (checkPatchMap, for one fixed release anchor, clock and origin).
// A refusal must be errUpdateRejected; an accepted map must keep every rule a launcher relies on (the anchor it
// asked for, unexpired, a bounded count of entries, one per file, sizes an index can have, URLs on the origin
// naming the index by its digest) and, encoded again, check to the same map.
//
// With FUZZ_WRITE_SEEDS=<folder> the target writes its seeds there (valid payloads) and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "base/shared_errors.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/delta/patch_map.h"

namespace {

using namespace orvelplan;

constexpr std::int64_t kNow = 1781000000;
const Anchor& anchor() {
    static const Anchor a{40, std::string(64, 'd')};
    return a;
}
constexpr std::string_view kOrigin = "https://cdn.example/";

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "patch map fuzz: %s\n", what);
    std::abort();
}

bool allowed(std::string_view url) {
    return url.starts_with(kOrigin);
}

void check(std::string_view payload) {
    auto m = checkPatchMap(payload, anchor(), kNow, allowed);
    if (!m) {
        if (!m.error().is(base::errUpdateRejected)) fault("a refusal that is not errUpdateRejected");
        return;
    }
    if (m->anchor != anchor() || m->expires_at <= kNow) fault("another release or an expired map accepted");
    if (m->indexes.empty() || m->indexes.size() > kPatchEntriesMax) fault("a count out of bounds accepted");
    std::set<std::string> files;
    for (const patchEntry& e : m->indexes) {
        if (!files.insert(e.file).second) fault("a file named twice");
        if (!lowerHexDigest(e.file) || !lowerHexDigest(e.sha256)) fault("a digest of another form");
        if (e.size < static_cast<std::int64_t>(kChunkIndexHeader + kChunkIndexEntry) || e.size > kChunkIndexMax) {
            fault("an index size out of bounds");
        }
        if (e.url != std::string(kOrigin) + "chunks/" + e.sha256) fault("a URL that does not name its index");
    }
    auto again = json(*m);
    if (!again) fault("an accepted map does not encode");
    auto back = checkPatchMap(*again, anchor(), kNow, allowed);
    if (!back || !(*back == *m)) fault("an accepted map, encoded again, is not the same map");
}

void writeSeeds(const char* folder) {
    std::filesystem::path dir(folder);
    std::filesystem::create_directories(dir);
    patchMap m{1, "orvel", anchor(), kNow + 86400, {}};
    for (int i = 0; i < 2; ++i) {
        const std::string sha = sha256Hex(std::to_string(i));
        m.indexes.push_back(
            {sha256Hex("file" + std::to_string(i)), std::string(kOrigin) + "chunks/" + sha, 100 + i, sha});
    }
    auto payload = json(m);
    if (!payload || !checkPatchMap(*payload, anchor(), kNow, allowed)) fault("the seed is not a valid map");
    std::ofstream(dir / "two-entries", std::ios::binary) << *payload;
    std::exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("FUZZ_WRITE_SEEDS")) writeSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

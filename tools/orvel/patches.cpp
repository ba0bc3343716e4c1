#include "tools/orvel/patches.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "base/durable_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/delta/chunk_index.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

class fileSource final : public orvelplan::Reader {
public:
    explicit fileSource(const base::Path& p) : in_(p, std::ios::binary) {}
    bool open() const { return static_cast<bool>(in_); }
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        in_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        if (in_.bad()) return base::fail(base::errorf("reading failed"));
        return static_cast<std::size_t>(in_.gcount());
    }

private:
    std::ifstream in_;
};

// The object origin/chunks/<entry.sha256> when it is the right index of f.
bool reusable(const base::Path& chunksDir, const orvelplan::patchEntry& entry, const GameFile& f) {
    auto bytes = base::readFileLimited(chunksDir / entry.sha256, static_cast<std::uint64_t>(entry.size) + 1);
    if (!bytes) return false;
    const orvelplan::File file{f.path, "", f.size, f.sha256};
    return static_cast<bool>(orvelplan::checkedChunkIndex(*bytes, entry, file));
}

base::Result<std::string> indexObject(const GameFile& f) {
    fileSource in(f.source);
    if (!in.open()) return base::fail(base::errorf("opening %s failed", base::pathText(f.source)));
    auto idx = orvelplan::buildChunkIndex(in, orvelplan::kChunkParams);
    if (!idx) return base::fail(base::errorf("chunking %s: %w", f.path, idx.error()));
    if (idx->size != f.size || base::hexEncode(idx->file) != f.sha256) {
        return base::fail(base::errorf("%s changed while it was published", base::pathText(f.source)));
    }
    return orvelplan::encodeChunkIndex(*idx);
}

}  // namespace

base::Result<std::optional<orvelplan::patchMap>> publishedPatchMap(const base::Path& origin,
                                                                   const orvelplan::PublicKey& key,
                                                                   const std::optional<orvelplan::Anchor>& anchor) {
    const base::Path path = origin / ".patches.json";
    auto bytes = base::readFileLimited(path, orvelplan::kPatchMapMax);
    if (!bytes) {
        if (bytes.error().is(base::errNotFound)) return std::optional<orvelplan::patchMap>{};
        return base::fail(bytes.error());
    }
    auto payload = orvelplan::verifiedPayload(*bytes, key, orvelplan::kPatchMapTag, orvelplan::kPatchMapMax,
                                              orvelplan::kPatchMapMax);
    if (!payload) {
        return base::fail(
            base::errorf("%s is not a patch map signed by this key: %w", base::pathText(path), payload.error()));
    }
    orvelplan::patchMap m;
    if (auto err = orvelplan::decode(*payload, m)) {
        return base::fail(base::errorf("%s is not a patch map: %w", base::pathText(path), err));
    }
    if (m.schema != 1 || m.channel != "orvel" || m.indexes.empty() || (anchor && m.anchor != *anchor)) {
        return base::fail(
            base::errorf("%s was not made for the published catalog: publish again", base::pathText(path)));
    }
    return std::optional<orvelplan::patchMap>{std::move(m)};
}

base::Result<std::vector<orvelplan::patchEntry>> writeChunkIndexes(const base::Path& origin,
                                                                   const std::vector<GameFile>& files,
                                                                   std::int64_t threshold, const std::string& baseURL,
                                                                   const std::optional<orvelplan::patchMap>& previous,
                                                                   ChunkResult& result) {
    std::vector<orvelplan::patchEntry> entries;
    if (threshold <= 0) return entries;
    const base::Path chunksDir = origin / "chunks";
    std::set<std::string> seen;
    for (const GameFile& f : files) {
        if (f.size < threshold || !seen.insert(f.sha256).second) continue;
        if (seen.size() > orvelplan::kPatchEntriesMax) {
            return base::fail(base::errorf("more than %d files of %d bytes or more: raise --chunk-threshold",
                                           orvelplan::kPatchEntriesMax, threshold));
        }
        if (entries.empty()) {
            if (auto err = base::createDirectories(chunksDir, 0755)) {
                return base::fail(base::errorf("creating %s: %w", base::pathText(chunksDir), err));
            }
        }
        const orvelplan::patchEntry* old = previous ? previous->find(f.sha256) : nullptr;
        if (old && reusable(chunksDir, *old, f)) {
            entries.push_back({f.sha256, baseURL + "/chunks/" + old->sha256, old->size, old->sha256});
            ++result.indexesReused;
            continue;
        }
        auto object = indexObject(f);
        if (!object) return base::fail(object.error());
        const std::string sha = orvelplan::sha256Hex(*object);
        const base::Path target = chunksDir / sha;
        auto present = base::readFileLimited(target, object->size() + 1);
        if (!present || *present != *object) {
            if (auto err = writeFileAtomic(target, *object)) return base::fail(err);
            ++result.indexesWritten;
        }
        entries.push_back({f.sha256, baseURL + "/chunks/" + sha, static_cast<std::int64_t>(object->size()), sha});
    }
    result.indexes = static_cast<int>(entries.size());
    return entries;
}

base::Error writePatchMap(const base::Path& origin, const orvelplan::patchMap& map, const orvelplan::SigningKey& key) {
    if (map.indexes.empty()) {
        std::error_code ec;
        fs::remove(origin / ".patches.json", ec);
        return {};
    }
    auto payload = orvelplan::json(map);
    if (!payload) return payload.error();
    auto envelope = orvelplan::makeEnvelope(orvelplan::kPatchMapTag, *payload, key);
    if (!envelope) return envelope.error();
    if (envelope->size() > orvelplan::kPatchMapMax) {
        return base::errorf("the patch map is larger than %d bytes: raise --chunk-threshold", orvelplan::kPatchMapMax);
    }
    return writeFileAtomic(origin / ".patches.json", *envelope);
}

}  // namespace orvel

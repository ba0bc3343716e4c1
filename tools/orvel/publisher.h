// Publishing a release: the game folder becomes content-addressed objects,
// packs, and the three signed documents of an update origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "orvelplan/catalog/update.h"

namespace orvel {

inline constexpr std::int64_t kDefaultPackSize = std::int64_t{64} << 20;
inline constexpr std::int64_t kDefaultMinLauncher = 15;
inline constexpr int kDefaultValidDays = 30;
inline constexpr int kMaxValidDays = 30;  // the longest validity the launcher accepts
// A refresh runs every day: two days leave one missed run before players are stopped.
inline constexpr int kDefaultRefreshDays = 2;
// Files from this size on get a chunk index (measured: a 4 KiB change then
// costs a few per cent of the file at most; see orvelplan/delta/README.md).
inline constexpr std::int64_t kDefaultChunkThreshold = std::int64_t{4} << 20;

struct PublishOptions {
    base::Path keyFile;
    base::Path game;
    base::Path origin;    // the folder the web server publishes
    std::string baseURL;  // https://host[:port], where origin is served
    std::int64_t sequence = 0;
    std::string release;  // empty: "r<sequence>"
    std::int64_t minLauncher = kDefaultMinLauncher;
    int validDays = kDefaultValidDays;
    std::int64_t packSize = kDefaultPackSize;
    std::int64_t chunkThreshold = kDefaultChunkThreshold;  // 0: no chunk indexes, no patch map
    std::int64_t now = 0;  // Unix seconds; 0: the system clock
};

struct ChunkResult {
    int indexes = 0;         // distinct contents with a chunk index
    int indexesWritten = 0;  // index objects new on the origin
    int indexesReused = 0;   // taken from the previous map without chunking the file again
};

struct PublishResult {
    orvelplan::Manifest catalog;
    std::string digest;      // SHA-256 of the catalog payload
    int objects = 0;         // distinct contents
    int objectsWritten = 0;  // of those, new on the origin
    int packs = 0;
    std::int64_t packBytes = 0;
    std::vector<std::string> unpacked;  // objects too large for any pack; fetched one by one
    ChunkResult chunks;
};

struct RefreshOptions {
    base::Path keyFile;
    base::Path origin;  // the folder the web server publishes
    int validDays = kDefaultRefreshDays;
    std::int64_t now = 0;  // Unix seconds; 0: the system clock
};

struct RefreshResult {
    orvelplan::Manifest catalog;  // the refreshed catalog
    std::string digest;           // SHA-256 of its payload
    std::int64_t previousSequence = 0;
    int packs = 0;  // packs the re-signed index lists; 0 when origin has no index
    int chunkIndexes = 0;  // entries of the re-signed patch map; 0 when origin has none
};

// One regular file of the game folder.
struct GameFile {
    std::string path;  // relative, '/'-separated
    base::Path source;
    std::int64_t size = 0;
    std::string sha256;
};

// Every file under game, sorted by path. Links, special files and paths the
// managed-path policy refuses fail the whole walk, naming each one.
[[nodiscard]] base::Result<std::vector<GameFile>> scanGame(const base::Path& game);

// The catalog origin publishes, checked against key but not against the
// clock; none when origin has no catalog.
struct PublishedCatalog {
    std::string envelope;
    orvelplan::Manifest catalog;
    std::string digest;  // SHA-256 of the payload
};
[[nodiscard]] base::Result<std::optional<PublishedCatalog>> publishedCatalog(const base::Path& origin,
                                                                             const orvelplan::PublicKey& key);

// The sequence the catalog in origin carries (signed by key), or 0 when the
// origin has no catalog yet.
[[nodiscard]] base::Result<std::int64_t> publishedSequence(const base::Path& origin, const orvelplan::PublicKey& key);

[[nodiscard]] base::Result<PublishResult> publishRelease(const PublishOptions& options);

// Signs the release origin publishes again as the next sequence with a new
// validity period: catalog, pack index, patch map and head are replaced (the
// head last); objects, packs and chunk indexes stay as they are.
[[nodiscard]] base::Result<RefreshResult> refreshRelease(const RefreshOptions& options);

// Replaces target with bytes through a new temporary file beside it.
[[nodiscard]] base::Error writeFileAtomic(const base::Path& target, std::string_view bytes);

}  // namespace orvel

// File measurement: the SHA-256 a file had when it was last accepted, kept
// beside its fingerprint in the store (store::kMeasurements), so a file whose
// fingerprint has not changed since is accepted without reading it. A
// verification pass asks, for every catalog file in turn, observeInPass /
// cachedInPass (the folder's listing against the cache: no file is opened),
// then matchFile (open the file, and hash it unless its own fingerprint
// confirms the cache), or, right after a first installation, trustInPass.
//
// The measurement operations never fail: they answer "matches" or "does not
// match". A damaged, oversized or foreign document only costs time: it is
// taken as an empty cache and every file is hashed once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/measure/fingerprint.h"
#include "orvelplan/store/fs.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/io.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

inline constexpr int kMeasurementSchema = 2;
inline constexpr std::size_t kMeasurementDocumentMax = 67108864;  // 64 MiB
inline constexpr std::size_t kMeasurementEntriesMax = 150000;

// What was known about one file when it was last accepted.
struct measurement {
    std::string fingerprint;
    std::string sha256;
    bool trusted = false;  // accepted without being hashed (after a first installation)

    template <class V>
    void jsonFields(V& v) {
        v("fingerprint", fingerprint);
        v("sha256", sha256);
        v("trusted", trusted, omitEmpty);
    }
    bool operator==(const measurement&) const = default;
};

// store::kMeasurements. Keys are "./" + the catalog path, letter case as in the catalog.
struct measurementDocument {
    int schema = 0;
    std::map<std::string, measurement> files;

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("files", files);
    }
};

// The measurements of one tree, changed in memory during a pass and saved
// once at its end. Belongs to one thread.
class measurementCache {
public:
    std::map<std::string, measurement> entries;
    bool dirty = false;  // set by every change

    [[nodiscard]] const measurement* find(const std::string& key) const;
    // Removes the entry, if present.
    void forget(const std::string& key);
    // Puts m under key unless the same measurement is there already.
    void store(const std::string& key, const measurement& m);
};

// Lists one folder for a pass; directoryFingerprints unless a test puts its own here.
using folderLister =
    std::function<std::optional<directoryListing>(const base::Context& ctx, const RootedDir& root, std::string_view)>;

// The state of one verification pass. Each folder is listed at most once per
// pass; "nothing" (no listing could be taken) is remembered too.
struct measurementPass {
    DirCache folders;  // folders checkedStat has examined
    std::unordered_map<std::string, std::optional<directoryListing>> listings;
    folderLister list = directoryFingerprints;
};

// A pass starts: TrustedFiles and VerifiedFiles go back to 0.
[[nodiscard]] measurementPass beginMeasurementPass(Installer& in);
// Counts a file the pass accepted: in TrustedFiles when its cache entry is
// marked trusted, else in VerifiedFiles.
void countAccepted(Installer& in, const measurementCache* cache, const std::string& key);

// The cache of tree ("." for the installation folder: keys beginning "./")
// from a document; empty on any problem (not JSON, over the limits, another
// schema, an older-form document with a trusted entry). Members it does not
// know are ignored.
[[nodiscard]] measurementCache measurementsFromBytes(std::string_view bytes, std::string_view tree);
// The same, read from the document at path inside the installation folder.
// Never fails: a missing or unreadable document is an empty cache.
[[nodiscard]] measurementCache loadMeasurements(Installer& in, std::string_view document, std::string_view tree);
// Writes the cache as a schema-2 document (compact, keys sorted, atomic
// replacement) when it is dirty, and clears dirty. A document that cannot be
// encoded or exceeds kMeasurementDocumentMax is errUpdateRejected.
[[nodiscard]] base::Error saveMeasurements(Installer& in, std::string_view document, measurementCache& cache);

// What a folder listing says about one file.
struct observed {
    std::string fingerprint;  // empty when unknown
    std::int64_t size = 0;    // 0 when unknown
    bool operator==(const observed&) const = default;
};

// In all of the following, key is "./" + file.path and file is the catalog
// entry, whose size and sha256 are expected (its url is not used).

// The key's entry in its folder's listing (exact letter case), listing the
// folder first when this pass has not.
[[nodiscard]] observed observeInPass(Installer& in, std::string_view key, measurementPass& pass);
// Accepted when the cache entry holds the expected sha256 and exactly the
// fingerprint and size the listing shows now (CacheHits + 1); nothing is read.
// Never under FullVerification.
[[nodiscard]] bool cachedInPass(Installer& in, std::string_view key, measurementPass& pass, measurementCache* cache,
                                const File& file);
// Opens the file (a single-link regular file of the expected size in a slot
// store) and accepts it from the cache when its own fingerprint confirms the
// entry, otherwise by hashing it (HashBytes grows); a hashed file's
// measurement is remembered when its fingerprint held still meanwhile.
[[nodiscard]] bool matchFile(Installer& in, std::string_view key, DirCache* folders, measurementCache* cache,
                             const File& file);
// cachedInPass, and when that fails matchFile.
[[nodiscard]] bool matchInPass(Installer& in, std::string_view key, measurementPass& pass, measurementCache* cache,
                               const File& file);
// Accepts, without reading it, a file the first installation wrote: placed is
// what it recorded when it wrote the key (none: it did not), and must hold
// the expected sha256 and the very fingerprint the listing shows now, with
// the expected size. Remembered as trusted. Only for the plan that follows a
// first installation; never under FullVerification. A file the installation
// did not write (the kit's launcher and orvel.ini) is never trusted, whatever
// its size: it is measured.
[[nodiscard]] bool trustInPass(Installer& in, std::string_view key, measurementPass& pass, measurementCache* cache,
                               const File& file, const measurement* placed);

// SHA-256 of a stream, read in one pass until its end or limit bytes.
struct streamHash {
    std::string sha256;       // lower-case hex; empty on error
    std::uint64_t bytes = 0;  // what was read, also on error
    base::Error err;
};
[[nodiscard]] streamHash hashStream(Reader& r, std::uint64_t limit);
// The same reading into a digest the caller goes on with: bytes is what was
// fed (also on error), sha256 stays empty.
[[nodiscard]] streamHash hashInto(Sha256& hasher, Reader& r, std::uint64_t limit);

}  // namespace orvelplan

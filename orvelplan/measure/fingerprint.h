// Fingerprints: a file's identity on disk (volume, file number, size and the
// two modification times) as one short text. A file whose fingerprint has not
// changed since it was hashed is taken to hold the same bytes, so an unchanged
// installation is confirmed without reading it. A folder's fingerprints are
// taken from one listing of the folder rather than by opening every file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "orvelplan/store/fs.h"

namespace orvelplan {

// The most regular entries one listing may record; a larger folder is not listed.
inline constexpr std::size_t kListingEntriesMax = 150000;
// One batch of a folder listing.
inline constexpr std::size_t kListingBatchBytes = 65536;

// "volume:idHigh:idLow:sizeHigh:sizeLow:lastWrite:change", each a lower-case
// hexadecimal number without leading zeros. The times are signed counts of
// 100-nanosecond intervals since 1601-01-01; one before then (never seen on a
// real volume) is written with a leading "-".
[[nodiscard]] std::string fingerprint(std::uint32_t volume, std::uint64_t fileNumber, std::uint64_t size,
                                      std::int64_t lastWrite, std::int64_t change);

// The fingerprint of what the system reported; empty when the change time is
// 0, which file systems without one (FAT, exFAT) report.
[[nodiscard]] std::string fingerprintOf(const FileInfo& info);

// The fingerprint of an open file, from its information by handle; empty when
// it cannot be taken. An empty fingerprint never matches anything.
[[nodiscard]] std::string fileFingerprint(const OpenFile& file);

// One regular entry of a folder listing.
struct directoryMeasurement {
    std::string fingerprint;
    std::int64_t size = 0;
    bool operator==(const directoryMeasurement&) const = default;
};

// Entry name (exactly as the system spells it) -> measurement.
using directoryListing = std::unordered_map<std::string, directoryMeasurement>;

// The fingerprints of the regular files directly inside folder (relative to
// root), from one listing. Nothing when the folder cannot be opened as a plain
// folder, when its file system cannot give fingerprints this way (on Windows
// only NTFS can), when the listing fails or is malformed, when the context
// ends, or when it has more than kListingEntriesMax regular entries. Folders,
// links, reparse points, devices and entries without a file number or change
// time are left out.
[[nodiscard]] std::optional<directoryListing> directoryFingerprints(const base::Context& ctx, const RootedDir& root,
                                                                    std::string_view folder);

// The platform part of directoryFingerprints (fingerprint_posix.cpp,
// fingerprint_windows.cpp): the listing of dir, already opened as a plain
// folder whose own information by handle is self.
[[nodiscard]] std::optional<directoryListing> listFingerprints(const base::Context& ctx, const OpenFile& dir,
                                                               const FileInfo& self);

// ---- the Windows listing, portable so that it can be tested anywhere ----

// Whether a volume whose file system has this name (as the volume reports it)
// is listed by handle: only "NTFS" keeps file numbers and change times in its
// folder entries.
[[nodiscard]] bool listableFileSystem(std::string_view name);

// Bytes before the name in a FILE_ID_BOTH_DIR_INFO entry.
inline constexpr std::size_t kDirectoryEntryHeader = 104;

// Adds the regular entries of one FileIdBothDirectoryInfo batch (little-endian
// FILE_ID_BOTH_DIR_INFO records chained by their next-entry offsets, the last
// one 0) to out, with volume as every entry's volume serial. Returns false,
// and the whole listing is then worthless, when an entry is malformed (its
// name shorter than 2 bytes, of odd length or running past the batch; its
// next-entry offset neither 0 nor at least the header and name, or running
// past the batch) or when out would hold more than kListingEntriesMax entries.
// Names that are not valid UTF-16 cannot be any catalog path and are skipped.
[[nodiscard]] bool walkDirectoryBatch(std::span<const std::byte> batch, std::uint32_t volume, directoryListing& out);

}  // namespace orvelplan

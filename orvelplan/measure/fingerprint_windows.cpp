// Windows fingerprints: an open file's from its information by handle, a
// folder's from its FileIdBothDirectoryInfo listing, whose entries carry the
// same file ID, end of file, last-write and change times. Only NTFS is listed
// this way; elsewhere every file is opened and examined on its own.
#include <windows.h>

#include <vector>

#include "base/wide_windows.h"
#include "orvelplan/measure/fingerprint.h"

namespace orvelplan {

std::string fileFingerprint(const OpenFile& file) {
    // GetFileInformationByHandle for the volume serial, file index and size;
    // FileBasicInfo for the last-write and change times.
    auto info = file.info();
    if (!info) return {};
    return fingerprintOf(*info);
}

std::optional<directoryListing> listFingerprints(const base::Context& ctx, const OpenFile& dir, const FileInfo& self) {
    HANDLE h = reinterpret_cast<HANDLE>(dir.nativeHandle());

    wchar_t fsName[MAX_PATH + 1] = {};
    if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fsName, MAX_PATH + 1)) {
        return std::nullopt;
    }
    if (!listableFileSystem(base::narrow(fsName))) return std::nullopt;
    const auto volume = static_cast<std::uint32_t>(self.volume);

    directoryListing out;
    // 8-byte aligned, as the entries' 64-bit fields require.
    std::vector<std::uint64_t> buf(kListingBatchBytes / sizeof(std::uint64_t));
    const std::span<const std::byte> batch(reinterpret_cast<const std::byte*>(buf.data()), kListingBatchBytes);
    for (;;) {
        if (ctx.done()) return std::nullopt;
        if (!GetFileInformationByHandleEx(h, FileIdBothDirectoryInfo, buf.data(),
                                          static_cast<DWORD>(kListingBatchBytes))) {
            if (GetLastError() == ERROR_NO_MORE_FILES) return out;
            return std::nullopt;
        }
        if (!walkDirectoryBatch(batch, volume, out)) return std::nullopt;
    }
}

}  // namespace orvelplan

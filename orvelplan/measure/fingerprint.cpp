#include "orvelplan/measure/fingerprint.h"

#include <cstring>

#include "base/text.h"

namespace orvelplan {

namespace {

void appendHex(std::string& out, std::uint64_t v) {
    char buf[16];
    std::size_t n = 0;
    do {
        buf[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v != 0);
    while (n > 0) out += buf[--n];
}

void appendSignedHex(std::string& out, std::int64_t v) {
    if (v < 0) {
        out += '-';
        // The magnitude, also for the lowest value, which has no positive counterpart.
        appendHex(out, ~static_cast<std::uint64_t>(v) + 1);
        return;
    }
    appendHex(out, static_cast<std::uint64_t>(v));
}

template <class T>
T field(const std::byte* entry, std::size_t offset) {
    T v;
    std::memcpy(&v, entry + offset, sizeof v);
    return v;  // little-endian, as on every machine the launcher runs on
}

// FILE_ID_BOTH_DIR_INFO
constexpr std::size_t kNextEntryOffset = 0;
constexpr std::size_t kLastWriteTime = 24;
constexpr std::size_t kChangeTime = 32;
constexpr std::size_t kEndOfFile = 40;
constexpr std::size_t kFileAttributes = 56;
constexpr std::size_t kFileNameLength = 60;
constexpr std::size_t kFileId = 96;

constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeDevice = 0x40;
constexpr std::uint32_t kAttributeReparsePoint = 0x400;

}  // namespace

std::string fingerprint(std::uint32_t volume, std::uint64_t fileNumber, std::uint64_t size, std::int64_t lastWrite,
                        std::int64_t change) {
    std::string out;
    out.reserve(80);
    appendHex(out, volume);
    out += ':';
    appendHex(out, fileNumber >> 32);
    out += ':';
    appendHex(out, fileNumber & 0xffffffffu);
    out += ':';
    appendHex(out, size >> 32);
    out += ':';
    appendHex(out, size & 0xffffffffu);
    out += ':';
    appendSignedHex(out, lastWrite);
    out += ':';
    appendSignedHex(out, change);
    return out;
}

std::string fingerprintOf(const FileInfo& info) {
    if (info.changeTime == 0) return {};
    return fingerprint(static_cast<std::uint32_t>(info.volume), info.fileId, info.size, info.modifyTime,
                       info.changeTime);
}

std::optional<directoryListing> directoryFingerprints(const base::Context& ctx, const RootedDir& root,
                                                      std::string_view folder) {
    auto dir = root.openDirectory(folder);
    if (!dir) return std::nullopt;
    auto self = dir->info();
    if (!self || !self->isDir() || self->isLinkOrReparse()) return std::nullopt;
    return listFingerprints(ctx, *dir, *self);
}

bool listableFileSystem(std::string_view name) {
    return name == "NTFS";
}

bool walkDirectoryBatch(std::span<const std::byte> batch, std::uint32_t volume, directoryListing& out) {
    const std::size_t total = batch.size();
    std::size_t off = 0;
    for (;;) {
        if (total - off < kDirectoryEntryHeader) return false;
        const std::byte* e = batch.data() + off;
        const auto nameBytes = field<std::uint32_t>(e, kFileNameLength);
        if (nameBytes < 2 || nameBytes % 2 != 0 || nameBytes > total - off - kDirectoryEntryHeader) return false;
        const auto next = field<std::uint32_t>(e, kNextEntryOffset);
        if (next != 0 && (next < kDirectoryEntryHeader + nameBytes || next > total - off)) return false;

        const auto attributes = field<std::uint32_t>(e, kFileAttributes);
        const auto fileId = field<std::uint64_t>(e, kFileId);
        const auto changeTime = field<std::int64_t>(e, kChangeTime);
        if ((attributes & (kAttributeDirectory | kAttributeDevice | kAttributeReparsePoint)) == 0 && fileId != 0 &&
            changeTime != 0) {
            std::u16string wide(nameBytes / 2, u'\0');
            std::memcpy(wide.data(), e + kDirectoryEntryHeader, nameBytes);
            if (auto name = base::utf16ToUtf8(wide)) {
                const auto size = field<std::int64_t>(e, kEndOfFile);
                out.insert_or_assign(
                    std::move(*name),
                    directoryMeasurement{fingerprint(volume, fileId, static_cast<std::uint64_t>(size),
                                                     field<std::int64_t>(e, kLastWriteTime), changeTime),
                                         size});
                if (out.size() > kListingEntriesMax) return false;
            }
        }
        if (next == 0) return true;
        off += next;
    }
}

}  // namespace orvelplan

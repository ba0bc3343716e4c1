// A strict reader of the tar archives inside packs. Only regular files are
// accepted; the archive may come from the engine's own pack writer or from GNU
// tar in its ustar, gnu or pax formats (long names, per-file extended headers,
// global extended headers, base-256 sizes). Every other entry type, a damaged
// header and an archive cut short are errors. Nothing grows with the input
// beyond fixed bounds: names, extended headers and their records are limited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "orvelplan/store/io.h"

namespace orvelplan {

// "archivo tar invalido": every failure of the archive itself wraps it.
extern const base::Error errTarInvalid;

inline constexpr std::size_t kTarBlock = 512;
// The longest entry name accepted (from a header, a long-name entry or an extended header).
inline constexpr std::size_t kTarNameMax = 4096;
// The largest extended header (pax 'x' or 'g') and the most records in one.
inline constexpr std::size_t kTarPaxMax = 64 * 1024;
inline constexpr std::size_t kTarPaxRecordsMax = 256;
// The largest entry size accepted: far above any pack, far below overflow.
inline constexpr std::int64_t kTarSizeMax = std::int64_t{1} << 52;

struct tarEntry {
    std::string name;
    std::int64_t size = 0;
};

class tarReader {
public:
    explicit tarReader(Reader& src);
    tarReader(const tarReader&) = delete;
    tarReader& operator=(const tarReader&) = delete;

    // The next regular file; none at the end-of-archive marker. What the
    // caller left unread of the previous entry's body is skipped first. After
    // a failure or the end, every call repeats that result.
    [[nodiscard]] base::Result<std::optional<tarEntry>> next();
    // The current entry's content: exactly its size bytes, then 0. An archive
    // that ends early is an errTarInvalid failure.
    Reader& body() { return body_; }

private:
    class bodyReader final : public Reader {
    public:
        explicit bodyReader(tarReader& t) : t_(t) {}
        [[nodiscard]] base::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

    private:
        tarReader& t_;
    };

    // Fills buf completely from the source; false (no error) at a clean end
    // before the first byte; a partial block is an error.
    [[nodiscard]] base::Result<bool> readBlock(std::span<std::uint8_t, kTarBlock> block);
    // Reads size bytes (and the padding to a block) into out.
    [[nodiscard]] base::Error readSmallBody(std::int64_t size, std::string& out);
    // Discards the rest of the current body and its padding.
    [[nodiscard]] base::Error skipRest();
    [[nodiscard]] base::Result<std::optional<tarEntry>> advance();

    Reader& src_;
    bodyReader body_;
    std::int64_t remaining_ = 0;  // unread bytes of the current body
    std::int64_t padding_ = 0;    // zero bytes after it up to the block boundary
    bool finished_ = false;
    base::Error failed_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace orvelplan

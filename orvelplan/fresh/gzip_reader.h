// The decompressed bytes of the first gzip member of a stream. Packs are one
// member; whatever follows it is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "orvelplan/store/io.h"

namespace orvelplan {

// "cabecera gzip invalida": the stream does not start with a gzip header
// (or ends inside it).
extern const base::Error errGzipHeader;
// "datos gzip invalidos": the compressed data, or its trailer, is damaged or cut short.
extern const base::Error errGzipData;

class gzipReader final : public Reader {
public:
    // src is read in pieces of at most chunk bytes (the reader's own input buffer).
    explicit gzipReader(Reader& src, std::size_t chunk = 64 * 1024);
    ~gzipReader() override;
    gzipReader(const gzipReader&) = delete;
    gzipReader& operator=(const gzipReader&) = delete;

    // 0 once the member's trailer has been read and checked. A failure
    // (errGzipHeader, errGzipData or the source's own) repeats on every later read.
    [[nodiscard]] base::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace orvelplan

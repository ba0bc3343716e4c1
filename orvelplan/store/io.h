// Byte streams the engine reads: downloads handed over in pieces and files to
// be hashed. Every long read goes through a cancelReader so that ending the
// engine's context stops it at the next read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace orvelplan {

class Reader {
public:
    virtual ~Reader() = default;
    // Reads at most buf.size() bytes (buf is never empty) into buf; returns
    // how many, and 0 only at the end of the stream.
    [[nodiscard]] virtual base::Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// Checks the context before every read of the wrapped reader and, once the
// context has ended, returns its cause (on this read and every later one)
// without touching the wrapped reader again.
class cancelReader final : public Reader {
public:
    cancelReader(base::Context ctx, Reader& inner) : ctx_(std::move(ctx)), inner_(&inner) {}
    [[nodiscard]] base::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    base::Context ctx_;
    Reader* inner_;
};

// Reads until the end of the stream or until limit bytes have been read,
// whichever comes first. Callers that refuse an oversize input ask for their
// largest size plus one and compare.
[[nodiscard]] base::Result<std::string> readUpTo(Reader& r, std::size_t limit);

}  // namespace orvelplan

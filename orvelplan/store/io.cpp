#include "orvelplan/store/io.h"

#include <algorithm>

namespace orvelplan {

base::Result<std::size_t> cancelReader::read(std::span<std::uint8_t> buf) {
    if (ctx_.done()) return base::fail(ctx_.cause());
    return inner_->read(buf);
}

base::Result<std::string> readUpTo(Reader& r, std::size_t limit) {
    std::string out;
    // Grows with the data, so a small file does not cost a large buffer.
    std::size_t chunk = 64 * 1024;
    while (out.size() < limit) {
        std::size_t want = std::min(chunk, limit - out.size());
        std::size_t had = out.size();
        out.resize(had + want);
        auto n = r.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + had, want));
        if (!n) return base::fail(n.error());
        out.resize(had + std::min(*n, want));
        if (*n == 0) break;
        chunk = std::min<std::size_t>(chunk * 2, 4 * 1024 * 1024);
    }
    return out;
}

}  // namespace orvelplan

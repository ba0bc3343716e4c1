#include "orvelplan/fresh/gzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "base/format.h"

namespace orvelplan {

using base::Error;

const Error errGzipHeader = Error::make("cabecera gzip invalida");
const Error errGzipData = Error::make("datos gzip invalidos");

struct gzipReader::State {
    Reader* src = nullptr;
    z_stream z{};
    gz_header head{};
    std::vector<std::uint8_t> in;
    bool ready = false;  // inflateInit2 succeeded
    bool srcEnd = false;
    bool ended = false;
    Error failed;

    ~State() {
        if (ready) inflateEnd(&z);
    }

    // Header or data, by how far zlib got.
    Error damaged(const char* why) const {
        const Error& kind = head.done == 1 ? errGzipData : errGzipHeader;
        if (why && *why) return base::errorf("%w: %s", kind, why);
        return kind;
    }
};

gzipReader::gzipReader(Reader& src, std::size_t chunk) : s_(std::make_unique<State>()) {
    s_->src = &src;
    s_->in.resize(std::clamp<std::size_t>(chunk, 512, UINT_MAX));
    // 16 + MAX_WBITS: a gzip wrapper only, no zlib or raw stream.
    if (inflateInit2(&s_->z, 16 + MAX_WBITS) != Z_OK) {
        s_->failed = base::errorf("%w: inflateInit2", errGzipData);
        return;
    }
    s_->ready = true;
    if (inflateGetHeader(&s_->z, &s_->head) != Z_OK) s_->failed = base::errorf("%w: inflateGetHeader", errGzipData);
}

gzipReader::~gzipReader() = default;

base::Result<std::size_t> gzipReader::read(std::span<std::uint8_t> buf) {
    State& s = *s_;
    if (s.failed) return base::fail(s.failed);
    if (s.ended || buf.empty()) return 0;
    const uInt want = static_cast<uInt>(std::min<std::size_t>(buf.size(), UINT_MAX));
    s.z.next_out = buf.data();
    s.z.avail_out = want;
    // Loops until some output exists: each turn consumes input, produces
    // output, or reads the source; a source at its end with zlib stuck is an error.
    while (s.z.avail_out == want) {
        if (s.z.avail_in == 0 && !s.srcEnd) {
            auto n = s.src->read(std::span(s.in.data(), s.in.size()));
            if (!n) {
                s.failed = n.error();
                return base::fail(s.failed);
            }
            if (*n == 0) {
                s.srcEnd = true;
            } else {
                s.z.next_in = s.in.data();
                s.z.avail_in = static_cast<uInt>(std::min(*n, s.in.size()));
            }
        }
        const int rc = inflate(&s.z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            s.ended = true;
            break;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && s.z.avail_in == 0 && !s.srcEnd) continue;
        if (rc == Z_BUF_ERROR) {
            s.failed = s.damaged("fin inesperado");
        } else if (rc == Z_DATA_ERROR) {
            s.failed = s.damaged(s.z.msg);
        } else {
            s.failed = base::errorf("%w: inflate %d", errGzipData, rc);
        }
        return base::fail(s.failed);
    }
    return static_cast<std::size_t>(want - s.z.avail_out);
}

}  // namespace orvelplan

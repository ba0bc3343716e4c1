// Arbitrary bytes through the pack readers: once as a tar archive, once as a gzip stream holding one. Every
// failure must be the archive's (errTarInvalid) or the stream's (errGzipHeader, errGzipData); an accepted entry
// must have a valid name and size, and its body must give exactly its size. Bodies are read whole, in part or
// not at all, so the skipping is exercised too. Nothing may read more than the input holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "orvelplan/fresh/gzip_reader.h"
#include "orvelplan/fresh/tar_reader.h"

namespace {

using namespace orvelplan;

[[noreturn]] void fault(const char* what, const base::Error& err = base::Error()) {
    std::fprintf(stderr, "pack fuzz: %s %s\n", what, err ? err.text().c_str() : "");
    std::abort();
}

// Hands the input out in uneven pieces.
class bytesReader final : public Reader {
public:
    bytesReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t step = 1 + (pos_ * 31 + 7) % 700;
        const std::size_t n = std::min({buf.size(), step, size_ - pos_});
        if (n > 0) std::memcpy(buf.data(), data_ + pos_, n);
        pos_ += n;
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

bool expected(const base::Error& err, bool gzip) {
    return err.is(errTarInvalid) || (gzip && (err.is(errGzipHeader) || err.is(errGzipData)));
}

// Reads the archive to its end or first failure; returns the body bytes taken.
std::int64_t walk(Reader& src, bool gzip, std::size_t inputSize) {
    tarReader tar(src);
    std::int64_t taken = 0;
    std::uint8_t buf[1024];
    for (unsigned i = 0;; ++i) {
        auto e = tar.next();
        if (!e) {
            if (!expected(e.error(), gzip)) fault("unexpected failure", e.error());
            if (!tar.next()) return taken;  // the failure repeats
            fault("a failure did not repeat");
        }
        if (!*e) {
            auto again = tar.next();
            if (!again || *again) fault("the end did not repeat");
            return taken;
        }
        const tarEntry& entry = **e;
        if (entry.name.empty() || entry.name.size() > kTarNameMax || entry.size < 0 || entry.size > kTarSizeMax) {
            fault("an entry out of bounds");
        }
        // Entry i: 0 read whole, 1 read a little, 2 skip.
        const std::int64_t want = i % 3 == 0 ? entry.size : i % 3 == 1 ? std::min<std::int64_t>(entry.size, 100) : 0;
        std::int64_t got = 0;
        bool failed = false;
        while (got < want) {
            auto n = tar.body().read(std::span(buf, sizeof buf));
            if (!n) {
                if (!expected(n.error(), gzip)) fault("unexpected body failure", n.error());
                failed = true;
                break;
            }
            if (*n == 0) break;
            got += static_cast<std::int64_t>(*n);
        }
        taken += got;
        if (!failed && want == entry.size && got != entry.size) fault("a body shorter than its size");
        if (!failed && want == entry.size) {
            auto end = tar.body().read(std::span(buf, sizeof buf));
            if (!end || *end != 0) fault("a body longer than its size");
        }
        if (!gzip && taken > static_cast<std::int64_t>(inputSize)) fault("read more than the input holds");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        bytesReader raw(data, size);
        walk(raw, false, size);
    }
    {
        bytesReader raw(data, size);
        gzipReader gz(raw, 4096);
        walk(gz, true, size);
    }
    return 0;
}

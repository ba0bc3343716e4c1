#include "orvelplan/fresh/pack_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "base/encoding.h"
#include "base/format.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/fresh/tar_reader.h"
#include "orvelplan/store/fs.h"

namespace orvelplan {

using base::Error;

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// 077777777777: larger sizes go in GNU base-256, which every reader of ours and GNU tar read.
constexpr std::int64_t kOctalSizeMax = 8589934591;

// Writes the octal digits of v right-aligned in width - 1 characters and a NUL.
void putOctal(std::uint8_t* at, std::size_t width, std::uint64_t v) {
    at[width - 1] = 0;
    for (std::size_t i = width - 1; i-- > 0;) {
        at[i] = static_cast<std::uint8_t>('0' + (v & 7));
        v >>= 3;
    }
}

// A ustar header that says nothing about who wrote it or when: mode 0644,
// owner 0, time 0, no user names. The same objects always give the same bytes.
std::array<std::uint8_t, kTarBlock> header(const packObject& o) {
    std::array<std::uint8_t, kTarBlock> b{};
    std::memcpy(b.data(), o.sha256.data(), o.sha256.size());
    putOctal(b.data() + 100, 8, 0644);
    putOctal(b.data() + 108, 8, 0);
    putOctal(b.data() + 116, 8, 0);
    if (o.size <= kOctalSizeMax) {
        putOctal(b.data() + 124, 12, static_cast<std::uint64_t>(o.size));
    } else {
        b[124] = 0x80;
        std::uint64_t v = static_cast<std::uint64_t>(o.size);
        for (std::size_t i = 11; i > 0; --i, v >>= 8) b[124 + i] = static_cast<std::uint8_t>(v & 0xff);
    }
    putOctal(b.data() + 136, 12, 0);
    b[156] = '0';
    std::memcpy(b.data() + 257,
                "ustar\0"
                "00",
                8);
    putOctal(b.data() + 329, 8, 0);
    putOctal(b.data() + 337, 8, 0);
    std::memset(b.data() + 148, ' ', 8);
    std::uint64_t sum = 0;
    for (std::uint8_t c : b) sum += c;
    putOctal(b.data() + 148, 7, sum);
    b[155] = ' ';
    return b;
}

// The gzip stream into the open pack file, hashed and counted as it is written.
class gzipSink {
public:
    explicit gzipSink(OpenFile& file) : file_(file), out_(kChunk) {}
    ~gzipSink() {
        if (ready_) deflateEnd(&z_);
    }
    gzipSink(const gzipSink&) = delete;
    gzipSink& operator=(const gzipSink&) = delete;

    Error start() {
        if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            return base::errorf("gzip: deflateInit2");
        }
        ready_ = true;
        // No name, no time, "unknown" system: the header is the same on every platform.
        head_.os = 255;
        if (deflateSetHeader(&z_, &head_) != Z_OK) return base::errorf("gzip: deflateSetHeader");
        return Error();
    }

    Error write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min<std::size_t>(bytes.size(), UINT_MAX);
            if (Error err = pump(bytes.first(n), Z_NO_FLUSH)) return err;
            bytes = bytes.subspan(n);
        }
        return Error();
    }
    Error finish() { return pump({}, Z_FINISH); }

    packWritten written() { return packWritten{base::hexEncode(hasher_.finish()), size_}; }

private:
    Error pump(std::span<const std::uint8_t> in, int flush) {
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        for (;;) {
            z_.next_out = out_.data();
            z_.avail_out = static_cast<uInt>(out_.size());
            const int rc = deflate(&z_, flush);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return base::errorf("gzip: deflate %d", rc);
            const std::size_t produced = out_.size() - z_.avail_out;
            if (produced > 0) {
                const std::span<const std::uint8_t> chunk(out_.data(), produced);
                if (Error err =
                        file_.writeAll(std::string_view(reinterpret_cast<const char*>(chunk.data()), produced))) {
                    return err;
                }
                hasher_.update(chunk);
                size_ += static_cast<std::int64_t>(produced);
            }
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return Error();
        }
    }

    OpenFile& file_;
    z_stream z_{};
    gz_header head_{};
    bool ready_ = false;
    std::vector<std::uint8_t> out_;
    Sha256 hasher_;
    std::int64_t size_ = 0;
};

Error badObject(const packObject& o, std::string_view why) {
    return base::errorf("objeto %s: %s: %w", o.sha256, why, base::errInvalid);
}

// One entry: header, the source's bytes checked against size and digest, padding.
Error writeObject(gzipSink& sink, const packObject& o, std::vector<std::uint8_t>& buf) {
    const auto h = header(o);
    if (Error err = sink.write(h)) return err;
    const std::string where = base::pathText(o.source);
    auto size = base::fileSize(o.source);
    if (!size) return base::errorf("leer %s: %w", where, size.error());
    if (*size != static_cast<std::uint64_t>(o.size)) return badObject(o, "tamano distinto");
    std::ifstream in(o.source, std::ios::binary);
    if (!in) return base::errorf("leer %s: %w", where, base::errNotFound);
    Sha256 hasher;
    std::uint64_t got = 0;
    // At most size + 1 bytes: one more is enough to know the file grew.
    const std::uint64_t limit = static_cast<std::uint64_t>(o.size) + 1;
    while (got < limit) {
        const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - got));
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(ask));
        const std::size_t n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        got += n;
        if (got > static_cast<std::uint64_t>(o.size)) return badObject(o, "tamano distinto");
        const std::span<const std::uint8_t> chunk(buf.data(), n);
        hasher.update(chunk);
        if (Error err = sink.write(chunk)) return err;
    }
    if (in.bad()) return base::errorf("leer %s: %w", where, base::errInvalid);
    if (got != static_cast<std::uint64_t>(o.size)) return badObject(o, "tamano distinto");
    if (base::hexEncode(hasher.finish()) != o.sha256) return badObject(o, "sha256 distinto");
    static constexpr std::array<std::uint8_t, kTarBlock> zeros{};
    const std::size_t pad = (kTarBlock - got % kTarBlock) % kTarBlock;
    return sink.write(std::span(zeros.data(), pad));
}

Error writeAll(OpenFile& file, const std::vector<packObject>& objects, packWritten& out) {
    gzipSink sink(file);
    if (Error err = sink.start()) return err;
    std::vector<std::uint8_t> buf(1024 * 1024);
    for (const packObject& o : objects) {
        if (Error err = writeObject(sink, o, buf)) return err;
    }
    static constexpr std::array<std::uint8_t, 2 * kTarBlock> end{};
    if (Error err = sink.write(end)) return err;
    if (Error err = sink.finish()) return err;
    if (Error err = file.flush()) return err;
    out = sink.written();
    return Error();
}

}  // namespace

base::Result<packWritten> writePack(const base::Path& target, const std::vector<packObject>& objects) {
    // Checked before anything is created: what extraction would refuse is never written.
    std::unordered_set<std::string> names;
    for (const packObject& o : objects) {
        if (!lowerHexDigest(o.sha256)) return base::fail(badObject(o, "nombre invalido"));
        if (o.size < 0 || o.size > kTarSizeMax) return base::fail(badObject(o, "tamano invalido"));
        if (!names.insert(o.sha256).second) return base::fail(badObject(o, "repetido"));
    }
    const base::Path folder = target.has_parent_path() ? target.parent_path() : base::Path(".");
    const std::string name = base::pathText(target.filename());
    auto dir = RootedDir::open(folder);
    if (!dir) return base::fail(dir.error());
    auto file = dir->createNew(name, 0644);
    if (!file) return base::fail(file.error());
    packWritten out;
    Error err = writeAll(*file, objects, out);
    err = base::join({err, file->close()});
    if (err) return base::fail(base::join({err, dir->removeFile(name)}));
    return out;
}

}  // namespace orvelplan

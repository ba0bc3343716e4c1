// Hand-made tar archives and gzip streams for the tests of the pack readers.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace orvelplan::testing::tarbuild {

inline std::string octalField(std::uint64_t v, std::size_t width) {
    std::string s(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    return s + '\0';
}

// One header: ustar magic unless gnu; its checksum is left blank (see sealed).
inline std::string header(const std::string& name, char type, std::uint64_t size, bool gnu = false) {
    std::string b(512, '\0');
    b.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
    b.replace(100, 8, octalField(0644, 8));
    b.replace(108, 8, octalField(0, 8));
    b.replace(116, 8, octalField(0, 8));
    b.replace(124, 12, octalField(size, 12));
    b.replace(136, 12, octalField(0, 12));
    b[156] = type;
    b.replace(257, 8,
              gnu ? std::string("ustar  \0", 8)
                  : std::string("ustar\0"
                                "00",
                                8));
    return b;
}

// The header with its checksum filled in.
inline std::string sealed(std::string b) {
    b.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    b.replace(148, 8, octalField(sum, 7) + " ");
    return b;
}

inline std::string padded(std::string body) {
    body.append((512 - body.size() % 512) % 512, '\0');
    return body;
}

// A whole entry; size, when given, is what the header claims instead of the body's size.
inline std::string member(const std::string& name, const std::string& body, char type = '0',
                          std::uint64_t size = UINT64_MAX) {
    return sealed(header(name, type, size == UINT64_MAX ? body.size() : size)) + padded(body);
}

// The two zero blocks that end an archive.
inline const std::string kEnd(1024, '\0');

// One gzip member holding data.
inline std::string gzipOf(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace orvelplan::testing::tarbuild

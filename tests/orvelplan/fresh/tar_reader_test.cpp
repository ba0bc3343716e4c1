#include "orvelplan/fresh/tar_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orvelplan/catalog/crypto.h"
#include "orvelplan/fresh/gzip_reader.h"
#include "tests/orvelplan/tar_builder.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing::tarbuild;

// Hands out at most step bytes per read, so every reader above sees short reads.
class bytesReader final : public Reader {
public:
    explicit bytesReader(std::string s, std::size_t step = 7) : s_(std::move(s)), step_(step) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min({buf.size(), step_, s_.size() - pos_});
        std::memcpy(buf.data(), s_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string s_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

std::string paxRecord(const std::string& kv) {
    // The length counts itself: find the fixed point.
    std::size_t len = kv.size() + 3;
    while (std::to_string(len).size() + 1 + kv.size() + 1 != len) ++len;
    return std::to_string(len) + " " + kv + "\n";
}

struct listing {
    std::map<std::string, std::string> files;  // name -> content
    base::Error err;
};

// Every entry with its whole content.
listing readAll(Reader& src) {
    listing out;
    tarReader tar(src);
    for (;;) {
        auto e = tar.next();
        if (!e) {
            out.err = e.error();
            return out;
        }
        if (!*e) return out;
        auto body = readUpTo(tar.body(), 1 << 20);
        if (!body) {
            out.err = body.error();
            return out;
        }
        EXPECT_EQ(static_cast<std::int64_t>(body->size()), (*e)->size) << (*e)->name;
        out.files[(*e)->name] = *body;
    }
}

listing readTar(const std::string& tar) {
    bytesReader r(tar);
    return readAll(r);
}

listing readPack(const std::string& gz) {
    bytesReader r(gz, 333);
    gzipReader g(r, 512);
    return readAll(g);
}

std::map<std::string, std::string> byDigest(const std::vector<std::string>& contents) {
    std::map<std::string, std::string> m;
    for (const auto& c : contents) m[sha256Hex(c)] = c;
    return m;
}

const std::vector<std::string> kContents = {"uno\n", "", [] {
                                                std::string s;
                                                for (int i = 0; i < 130; ++i) s += "0123456789";
                                                return s;
                                            }()};

// ---- archives of GNU tar ----

class TarGnuFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(TarGnuFixture, ReadsEveryEntry) {
    const std::string gz = testsupport::slurp(std::string(VURO_TEST_DATA) + "/packs/gnu-" + GetParam() + ".tar.gz");
    ASSERT_FALSE(gz.empty());
    listing l = readPack(gz);
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.files, byDigest(kContents));
}

INSTANTIATE_TEST_SUITE_P(Tar, TarGnuFixture, ::testing::Values("ustar", "gnu", "pax"));

TEST(TarReader, ReadsLongNamesOfEveryFormat) {
    const std::string longName(150, 'n');
    const std::string prefixed = std::string(60, 'd') + "/" + std::string(80, 'p');
    const std::map<std::string, std::map<std::string, std::string>> want = {
        {"gnu", {{longName, "largo\n"}}}, {"pax", {{longName, "largo\n"}}}, {"ustar", {{prefixed, "prefijo\n"}}}};
    for (const auto& [format, files] : want) {
        const std::string gz = testsupport::slurp(std::string(VURO_TEST_DATA) + "/packs/long-" + format + ".tar.gz");
        listing l = readPack(gz);
        EXPECT_FALSE(l.err) << format << ": " << l.err.text();
        EXPECT_EQ(l.files, files) << format;
    }
}

// The same archives made by the GNU tar of this machine, long names included.
TEST(TarReader, ReadsWhatGnuTarWritesNow) {
#ifdef _WIN32
    GTEST_SKIP() << "no GNU tar under Windows; the committed packs cover it";
#else
    testsupport::TempDir dir("tar-gnu");
    std::map<std::string, std::string> want = byDigest(kContents);
    want[std::string(130, 'x')] = "largo";
    std::string names;
    for (const auto& [name, content] : want) {
        dir.put(name, content);
        names += " " + name;
    }
    for (const std::string format : {"ustar", "gnu", "pax"}) {
        if (format == "ustar") continue;  // ustar cannot hold a 130-character name without a folder
        const auto out = dir.path() / (format + ".tar.gz");
        const std::string cmd = "cd '" + dir.path().string() + "' && tar --format=" + format + " -cf -" + names +
                                " | gzip > '" + out.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        listing l = readPack(testsupport::slurp(out));
        EXPECT_FALSE(l.err) << format << ": " << l.err.text();
        EXPECT_EQ(l.files, want) << format;
    }
    want.erase(std::string(130, 'x'));
    names.clear();
    for (const auto& [name, content] : want) names += " " + name;
    const auto out = dir.path() / "ustar.tar.gz";
    const std::string cmd =
        "cd '" + dir.path().string() + "' && tar --format=ustar -cf -" + names + " | gzip > '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    listing l = readPack(testsupport::slurp(out));
    EXPECT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.files, want);
#endif
}

// ---- hand-made archives ----

TEST(TarReader, SkipsWhatTheCallerLeftUnread) {
    const std::string big(3000, 'b');
    bytesReader r(member("one", big) + member("two", "second") + kEnd);
    tarReader tar(r);
    auto e = tar.next();
    ASSERT_TRUE(e && *e);
    std::uint8_t buf[10];
    ASSERT_TRUE(tar.body().read(buf));
    e = tar.next();
    ASSERT_TRUE(e && *e) << (e ? "" : e.error().text());
    EXPECT_EQ((*e)->name, "two");
    auto body = readUpTo(tar.body(), 100);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "second");
    e = tar.next();
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
    // The end repeats.
    e = tar.next();
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
}

TEST(TarReader, BodyStopsAtItsSize) {
    bytesReader r(member("one", "abc") + member("two", "defgh") + kEnd, 4096);
    tarReader tar(r);
    ASSERT_TRUE(tar.next());
    std::uint8_t buf[600];
    auto n = tar.body().read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    n = tar.body().read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

TEST(TarReader, ReadsBase256SizesAndPaxRecords) {
    std::string h = header("big", '0', 0, true);
    h.replace(124, 12, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12));
    const std::string pax = paxRecord("path=renamed") + paxRecord("size=4") + paxRecord("mtime=-12.5") +
                            paxRecord("atime=1797467292.788583022") + paxRecord("uname=nadie");
    const std::string global = paxRecord("comment=ignored");
    const std::string tar =
        sealed(h) + padded("12345") + member("g", global, 'g') + member("x", pax, 'x') + member("short", "abcd") + kEnd;
    listing l = readTar(tar);
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.files, (std::map<std::string, std::string>{{"big", "12345"}, {"renamed", "abcd"}}));
}

// A size too large for the octal field lives only in the extended header; the header's own field does not count.
TEST(TarReader, PaxSizeBeyondTheOctalField) {
    bytesReader r(member("x", paxRecord("size=8589934592"), 'x') + member("huge", "") + kEnd);
    tarReader tar(r);
    auto e = tar.next();
    ASSERT_TRUE(e && *e) << (e ? "end" : e.error().text());
    EXPECT_EQ((*e)->size, 8589934592);
    // The archive holds far less: reading on finds its end.
    auto body = readUpTo(tar.body(), 4096);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is(errTarInvalid)) << body.error().text();
}

TEST(TarReader, GnuLongNameEntry) {
    const std::string name(300, 'q');
    listing l = readTar(member("././@LongLink", name + '\0', 'L') + member("short", "x") + kEnd);
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.files, (std::map<std::string, std::string>{{name, "x"}}));
}

TEST(TarReader, EndMarkers) {
    // A lone zero block at the very end is accepted; what follows two zero blocks is not read.
    listing lone = readTar(member("a", "1") + std::string(512, '\0'));
    EXPECT_FALSE(lone.err) << lone.err.text();
    EXPECT_EQ(lone.files.size(), 1u);
    listing padded10k = readTar(member("a", "1") + std::string(10240 - 1024, '\0'));
    EXPECT_FALSE(padded10k.err) << padded10k.err.text();
    listing trailing = readTar(member("a", "1") + kEnd + "anything at all");
    EXPECT_FALSE(trailing.err) << trailing.err.text();
    EXPECT_EQ(trailing.files.size(), 1u);
}

TEST(TarReader, RefusesWhatNoPackHolds) {
    const std::string ok = member("a", "content");
    auto badChecksum = [] {
        std::string m = member("a", "x");
        m[0] = 'b';
        return m;
    };
    auto withSize = [](std::string field) {
        std::string h = header("a", '0', 0);
        field.resize(12, '\0');
        h.replace(124, 12, field);
        return sealed(h) + padded("x");
    };
    auto manyRecords = [] {
        std::string pax;
        for (int i = 0; i < 300; ++i) pax += paxRecord("k=v");
        return pax;
    };
    struct Case {
        std::string name;
        std::string tar;
    };
    const std::vector<Case> cases = {
        {"directory", member("d/", "", '5') + kEnd},
        {"symlink", member("l", "", '2') + kEnd},
        {"hard link", member("h", "", '1') + kEnd},
        {"character device", member("c", "", '3') + kEnd},
        {"block device", member("b", "", '4') + kEnd},
        {"fifo", member("f", "", '6') + kEnd},
        {"contiguous", member("c", "x", '7') + kEnd},
        {"gnu sparse", member("s", "x", 'S') + kEnd},
        {"gnu volume", member("v", "", 'V') + kEnd},
        {"bad checksum", badChecksum() + kEnd},
        {"unknown magic",
         [] {
             std::string h = header("a", '0', 1);
             h.replace(257, 8, std::string(8, '\0'));
             return sealed(h) + padded("x") + kEnd;
         }()},
        {"truncated header", ok + ok.substr(0, 300)},
        {"truncated body", ok.substr(0, 515)},
        {"truncated padding", ok.substr(0, 600)},
        {"no end marker", ok},
        {"empty archive", ""},
        {"lone zero block then data", ok + std::string(512, '\0') + ok + kEnd},
        {"negative base-256 size",
         withSize(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)) + kEnd},
        {"huge base-256 size", withSize(std::string("\x80\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)) + kEnd},
        {"octal garbage", withSize("0000000001x") + kEnd},
        {"empty size", withSize("") + kEnd},
        {"pax size differs", member("x", paxRecord("size=3"), 'x') + ok + kEnd},
        {"pax size not a number", member("x", paxRecord("size=1e3"), 'x') + ok + kEnd},
        {"pax header too large", member("x", std::string(kTarPaxMax + 1, 'a'), 'x') + ok + kEnd},
        {"pax too many records", member("x", manyRecords(), 'x') + ok + kEnd},
        {"pax record length wrong", member("x", "99 path=a\n", 'x') + ok + kEnd},
        {"pax record without newline", member("x", "10 path=ab", 'x') + ok + kEnd},
        {"pax record without key", member("x", paxRecord("=a"), 'x') + ok + kEnd},
        {"pax record without length", member("x", "path=a\n", 'x') + ok + kEnd},
        {"pax bad time", member("x", paxRecord("mtime=soon"), 'x') + ok + kEnd},
        {"pax sparse", member("x", paxRecord("GNU.sparse.size=10"), 'x') + ok + kEnd},
        {"pax empty path", member("x", paxRecord("path="), 'x') + ok + kEnd},
        {"pax twice", member("x", paxRecord("path=a"), 'x') + member("x", paxRecord("path=b"), 'x') + ok + kEnd},
        {"pax before the end", member("x", paxRecord("path=a"), 'x') + kEnd},
        {"global header too large", member("g", std::string(kTarPaxMax + 1, 'a'), 'g') + ok + kEnd},
        {"long name too large", member("L", std::string(kTarNameMax + 2, 'n'), 'L') + ok + kEnd},
        {"long name empty", member("L", std::string(1, '\0'), 'L') + ok + kEnd},
        {"long name twice", member("L", "a", 'L') + member("L", "b", 'L') + ok + kEnd},
        {"long link then symlink", member("K", "target", 'K') + member("l", "", '2') + kEnd},
        {"empty name", member("", "x") + kEnd},
    };
    for (const Case& c : cases) {
        listing l = readTar(c.tar);
        EXPECT_TRUE(l.err.is(errTarInvalid)) << c.name << ": " << (l.err ? l.err.text() : "accepted");
    }
}

TEST(TarReader, FailureRepeats) {
    bytesReader r(member("d", "", '5') + kEnd);
    tarReader tar(r);
    auto first = tar.next();
    ASSERT_FALSE(first);
    auto again = tar.next();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().sameAs(first.error()));
    std::uint8_t buf[4];
    EXPECT_FALSE(tar.body().read(buf));
}

// ---- the gzip reader ----

std::string inflated(const std::string& gz, base::Error& err) {
    bytesReader r(gz, 100);
    gzipReader g(r, 512);
    auto out = readUpTo(g, 1 << 20);
    if (!out) {
        err = out.error();
        return "";
    }
    return *out;
}

TEST(TarGzip, FirstMemberOnly) {
    std::string data(5000, 'z');
    for (std::size_t i = 0; i < data.size(); i += 3) data[i] = static_cast<char>('a' + i % 26);
    base::Error err;
    EXPECT_EQ(inflated(gzipOf(data), err), data);
    EXPECT_FALSE(err);
    EXPECT_EQ(inflated(gzipOf(data) + gzipOf("second member"), err), data);
    EXPECT_FALSE(err);
    EXPECT_EQ(inflated(gzipOf(data) + "garbage after the member", err), data);
    EXPECT_FALSE(err);
    EXPECT_EQ(inflated(gzipOf(""), err), "");
    EXPECT_FALSE(err);
}

TEST(TarGzip, HeaderAndDataFailuresDiffer) {
    const std::string good = gzipOf(std::string(4000, 'q') + "tail");
    struct Case {
        std::string name;
        std::string bytes;
        const base::Error* want;
    };
    std::string badCrc = good;
    badCrc[badCrc.size() - 6] ^= 0x01;
    std::string badBody = good;
    badBody[12] = static_cast<char>(0xff);
    badBody[13] = static_cast<char>(0xff);
    std::string badMethod = good;
    badMethod[2] = 7;
    const std::vector<Case> cases = {
        {"not gzip", "this is plain text, no gzip at all", &errGzipHeader},
        {"empty", "", &errGzipHeader},
        {"header cut", good.substr(0, 5), &errGzipHeader},
        {"zlib stream",
         [] {
             std::string z(64, '\0');
             uLongf n = z.size();
             compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>("abc"), 3);
             return z.substr(0, n);
         }(),
         &errGzipHeader},
        {"bad method", badMethod, &errGzipHeader},
        {"data cut", good.substr(0, good.size() / 2), &errGzipData},
        {"trailer cut", good.substr(0, good.size() - 3), &errGzipData},
        {"bad crc", badCrc, &errGzipData},
        {"bad deflate data", badBody, &errGzipData},
    };
    for (const Case& c : cases) {
        base::Error err;
        (void)inflated(c.bytes, err);
        EXPECT_TRUE(err.is(*c.want)) << c.name << ": " << (err ? err.text() : "accepted");
        EXPECT_FALSE(err.is(c.want == &errGzipHeader ? errGzipData : errGzipHeader)) << c.name;
    }
}

TEST(TarGzip, FailureRepeatsAndEndStays) {
    bytesReader r("not gzip at all, certainly");
    gzipReader g(r);
    std::uint8_t buf[16];
    auto a = g.read(buf);
    auto b = g.read(buf);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_TRUE(a.error().sameAs(b.error()));

    bytesReader r2(gzipOf("x"));
    gzipReader g2(r2);
    auto all = readUpTo(g2, 100);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, "x");
    auto after = g2.read(buf);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u);
}

}  // namespace
}  // namespace orvelplan

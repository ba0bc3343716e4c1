#include "orvelplan/fresh/pack_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvelplan/catalog/crypto.h"
#include "orvelplan/fresh/gzip_reader.h"
#include "orvelplan/fresh/tar_reader.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;

class stringReader final : public Reader {
public:
    explicit stringReader(std::string s) : s_(std::move(s)) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min(buf.size(), s_.size() - pos_);
        std::copy_n(s_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }

private:
    std::string s_;
    std::size_t pos_ = 0;
};

struct Sources {
    testsupport::TempDir dir{"pack-writer"};
    std::vector<packObject> objects;

    packObject add(const std::string& file, const std::string& content) {
        dir.put(file, content);
        packObject o{sha256Hex(content), static_cast<std::int64_t>(content.size()), dir.path() / file};
        objects.push_back(o);
        return o;
    }
};

std::string big() {
    std::string s;
    for (int i = 0; i < 70000; ++i) s += static_cast<char>((i * 7919) % 251);
    return s;
}

TEST(PackWriter, WritesEveryObjectOnceInOrder) {
    Sources src;
    const std::vector<std::string> contents = {"uno\n", "", big(), std::string(512, 'x')};
    for (std::size_t i = 0; i < contents.size(); ++i) src.add("src/f" + std::to_string(i), contents[i]);
    const fs::path target = src.dir.path() / "out.tar.gz";
    auto written = writePack(target, src.objects);
    ASSERT_TRUE(written) << written.error().text();
    const std::string bytes = testsupport::slurp(target);
    EXPECT_EQ(written->size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(written->sha256, sha256Hex(bytes));

    stringReader r(bytes);
    gzipReader gz(r);
    tarReader tar(gz);
    for (const std::string& content : contents) {
        auto e = tar.next();
        ASSERT_TRUE(e && *e) << (e ? "end" : e.error().text());
        EXPECT_EQ((*e)->name, sha256Hex(content));
        EXPECT_EQ((*e)->size, static_cast<std::int64_t>(content.size()));
        auto body = readUpTo(tar.body(), content.size() + 1);
        ASSERT_TRUE(body);
        EXPECT_EQ(*body, content);
    }
    auto end = tar.next();
    ASSERT_TRUE(end) << end.error().text();
    EXPECT_FALSE(*end);
}

TEST(PackWriter, SameObjectsSameBytes) {
    Sources src;
    src.add("a", "alpha");
    src.add("b", big());
    auto one = writePack(src.dir.path() / "1.tar.gz", src.objects);
    // Other times, other file names: nothing of the sources but their bytes enters the pack.
    src.dir.put("c", "alpha");
    fs::last_write_time(src.dir.path() / "c", fs::file_time_type::clock::now() - std::chrono::hours(1000));
    src.objects[0].source = src.dir.path() / "c";
    auto two = writePack(src.dir.path() / "2.tar.gz", src.objects);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->sha256, two->sha256);
    EXPECT_EQ(testsupport::slurp(src.dir.path() / "1.tar.gz"), testsupport::slurp(src.dir.path() / "2.tar.gz"));

    // The header carries no time, owner or user name, and mode 0644; gzip says nothing of the system.
    const std::string bytes = testsupport::slurp(src.dir.path() / "1.tar.gz");
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));    // gzip mtime
    EXPECT_EQ(static_cast<unsigned char>(bytes[9]), 255u);  // gzip os: unknown
    stringReader r(bytes);
    gzipReader gz(r);
    auto tarBytes = readUpTo(gz, 1 << 20);
    ASSERT_TRUE(tarBytes);
    const std::string h = tarBytes->substr(0, 512);
    EXPECT_EQ(h.substr(100, 8), std::string("0000644\0", 8));
    EXPECT_EQ(h.substr(108, 16), std::string("0000000\0"
                                             "0000000\0",
                                             16));
    EXPECT_EQ(h.substr(136, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(h.substr(265, 64), std::string(64, '\0'));
    EXPECT_EQ(h[156], '0');
}

TEST(PackWriter, GnuTarReadsIt) {
#ifdef _WIN32
    GTEST_SKIP() << "no GNU tar under Windows";
#else
    Sources src;
    src.add("a", "uno\n");
    src.add("b", big());
    src.add("c", "");
    const fs::path target = src.dir.path() / "p.tar.gz";
    ASSERT_TRUE(writePack(target, src.objects));
    const fs::path out = src.dir.path() / "x";
    fs::create_directories(out);
    const std::string cmd =
        "gzip -t '" + target.string() + "' && tar -xzf '" + target.string() + "' -C '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const packObject& o : src.objects) {
        EXPECT_EQ(sha256Hex(testsupport::slurp(out / o.sha256)), o.sha256);
    }
#endif
}

TEST(PackWriter, RefusesAnExistingTarget) {
    Sources src;
    src.add("a", "alpha");
    src.dir.put("out.tar.gz", "already here");
    auto written = writePack(src.dir.path() / "out.tar.gz", src.objects);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(base::errExists)) << written.error().text();
    EXPECT_EQ(src.dir.get("out.tar.gz"), "already here");
}

TEST(PackWriter, RefusesSourcesThatDifferAndLeavesNoPack) {
    struct Case {
        std::string name;
        std::function<void(Sources&)> spoil;
    };
    const std::vector<Case> cases = {
        {"longer", [](Sources& s) { s.dir.put("b", "bravo!"); }},
        {"shorter", [](Sources& s) { s.dir.put("b", "brav"); }},
        {"other bytes", [](Sources& s) { s.dir.put("b", "BRAVO"); }},
        {"missing", [](Sources& s) { fs::remove(s.dir.path() / "b"); }},
        {"upper-case name", [](Sources& s) { s.objects[1].sha256[0] = 'A'; }},
        {"negative size", [](Sources& s) { s.objects[1].size = -1; }},
        {"twice", [](Sources& s) { s.objects[1] = s.objects[0]; }},
    };
    for (const Case& c : cases) {
        Sources src;
        src.add("a", std::string(100000, 'a'));
        src.add("b", "bravo");
        c.spoil(src);
        const fs::path target = src.dir.path() / "out.tar.gz";
        auto written = writePack(target, src.objects);
        EXPECT_FALSE(written) << c.name;
        EXPECT_FALSE(fs::exists(target)) << c.name;
    }
}

}  // namespace
}  // namespace orvelplan

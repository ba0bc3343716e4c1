// Runs natively and, cross-compiled, under Wine, where directoryFingerprints
// makes the real FileIdBothDirectoryInfo calls.
#include "orvelplan/measure/fingerprint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "base/context.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using ::testsupport::TempDir;

TEST(Fingerprint, SevenHexNumbersWithoutLeadingZeros) {
    struct Case {
        std::uint32_t volume;
        std::uint64_t id, size;
        std::int64_t write, change;
        const char* want;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, "0:0:0:0:0:0:0"},
        {0x43000000, 0x0001000000000abcULL, 812, 0x01dc5a1f2b3c4d5e, 0x01dc5a1f2b3c4d5f,
         "43000000:10000:abc:0:32c:1dc5a1f2b3c4d5e:1dc5a1f2b3c4d5f"},
        {0xffffffff, ~0ULL, ~0ULL, std::numeric_limits<std::int64_t>::max(), 1,
         "ffffffff:ffffffff:ffffffff:ffffffff:ffffffff:7fffffffffffffff:1"},
        {1, 0x100000000ULL, 0x100000000ULL, 16, 15, "1:1:0:1:0:10:f"},
        {0xa, 2, 3, -1, -0x10, "a:0:2:0:3:-1:-10"},
        {0, 0, 0, std::numeric_limits<std::int64_t>::min(), 0, "0:0:0:0:0:-8000000000000000:0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fingerprint(c.volume, c.id, c.size, c.write, c.change), c.want) << c.want;
    }
}

TEST(Fingerprint, OfInformationIsEmptyWithoutChangeTime) {
    FileInfo info;
    info.kind = FileKind::regular;
    info.volume = 0x1234;
    info.fileId = 0x99;
    info.size = 7;
    info.modifyTime = 100;
    info.changeTime = 200;
    EXPECT_EQ(fingerprintOf(info), "1234:0:99:0:7:64:c8");
    info.changeTime = 0;  // FAT and exFAT keep no change time
    EXPECT_EQ(fingerprintOf(info), "");
}

TEST(Fingerprint, OnlyNtfsIsListed) {
    struct Case {
        const char* name;
        bool listed;
    };
    for (const Case& c : {Case{"NTFS", true}, Case{"ntfs", false}, Case{"NTFS ", false}, Case{"FAT", false},
                          Case{"FAT32", false}, Case{"exFAT", false}, Case{"ReFS", false}, Case{"", false}}) {
        EXPECT_EQ(listableFileSystem(c.name), c.listed) << '"' << c.name << '"';
    }
}

// ---- FileIdBothDirectoryInfo batches made by hand ----------------------------------------------------------------

struct RawEntry {
    std::u16string name;
    std::uint32_t attributes = 0x20;  // archive: a plain file
    std::uint64_t fileId = 0;
    std::int64_t size = 0, lastWrite = 0, change = 0;
    std::uint32_t nameBytes = 0xffffffff;  // the name's length unless set
    std::uint32_t next = 0xffffffff;       // the 8-byte aligned length unless set; 0 for the last entry
};

template <class T>
void putField(std::vector<std::byte>& buf, std::size_t at, T v) {
    std::memcpy(buf.data() + at, &v, sizeof v);
}

// Lays the entries out as the system does; total pads the batch (0: no padding).
std::vector<std::byte> batchOf(const std::vector<RawEntry>& entries, std::size_t total = 0) {
    std::vector<std::byte> buf;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RawEntry& e = entries[i];
        const std::size_t at = buf.size();
        const std::size_t len = kDirectoryEntryHeader + e.name.size() * 2;
        const std::size_t aligned = (len + 7) / 8 * 8;
        buf.resize(at + aligned);
        const bool last = i + 1 == entries.size();
        putField<std::uint32_t>(buf, at + 0, e.next != 0xffffffff ? e.next : last ? 0 : aligned);
        putField<std::int64_t>(buf, at + 24, e.lastWrite);
        putField<std::int64_t>(buf, at + 32, e.change);
        putField<std::int64_t>(buf, at + 40, e.size);
        putField<std::uint32_t>(buf, at + 56, e.attributes);
        putField<std::uint32_t>(
            buf, at + 60, e.nameBytes != 0xffffffff ? e.nameBytes : static_cast<std::uint32_t>(e.name.size() * 2));
        putField<std::uint64_t>(buf, at + 96, e.fileId);
        std::memcpy(buf.data() + at + kDirectoryEntryHeader, e.name.data(), e.name.size() * 2);
    }
    if (total > buf.size()) buf.resize(total);
    return buf;
}

RawEntry plainFile(std::u16string name, std::uint64_t id) {
    RawEntry e;
    e.name = std::move(name);
    e.fileId = id;
    e.size = static_cast<std::int64_t>(id * 10);
    e.lastWrite = 1000 + static_cast<std::int64_t>(id);
    e.change = 2000 + static_cast<std::int64_t>(id);
    return e;
}

TEST(DirectoryBatch, RecordsRegularEntriesOnly) {
    RawEntry dot = plainFile(u".", 5), dotdot = plainFile(u"..", 6);
    dot.attributes = dotdot.attributes = 0x10;
    RawEntry folder = plainFile(u"quorin", 7);
    folder.attributes = 0x10;
    RawEntry junction = plainFile(u"enlace", 8);
    junction.attributes = 0x20 | 0x400;
    RawEntry device = plainFile(u"con", 9);
    device.attributes = 0x40;
    RawEntry noId = plainFile(u"sin-id", 0);
    noId.change = 5;
    RawEntry noChange = plainFile(u"sin-cambio", 10);
    noChange.change = 0;
    RawEntry readOnly = plainFile(u"Vuro.exe", 11);
    readOnly.attributes = 0x1 | 0x20;
    RawEntry spanish = plainFile(u"configuraci\u00f3n.ini", 12);
    RawEntry badUtf16 = plainFile(std::u16string(1, char16_t(0xd800)) + u"x", 13);

    auto batch = batchOf({dot, dotdot, folder, junction, device, noId, noChange, readOnly, spanish, badUtf16}, 65536);
    directoryListing out;
    ASSERT_TRUE(walkDirectoryBatch(batch, 0xabcd, out));
    ASSERT_EQ(out.size(), 2u);
    ASSERT_TRUE(out.contains("Vuro.exe"));
    EXPECT_EQ(out["Vuro.exe"], (directoryMeasurement{fingerprint(0xabcd, 11, 110, 1011, 2011), 110}));
    ASSERT_TRUE(out.contains("configuraci\xC3\xB3n.ini"));
    EXPECT_EQ(out["configuraci\xC3\xB3n.ini"].size, 120);
}

TEST(DirectoryBatch, BatchesAddUp) {
    directoryListing out;
    ASSERT_TRUE(walkDirectoryBatch(batchOf({plainFile(u"a", 1), plainFile(u"b", 2)}), 1, out));
    ASSERT_TRUE(walkDirectoryBatch(batchOf({plainFile(u"c", 3)}, 4096), 1, out));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out["c"].fingerprint, fingerprint(1, 3, 30, 1003, 2003));
}

TEST(DirectoryBatch, MalformedBatchesAreRefused) {
    auto withEntry = [](auto change) {
        RawEntry last = plainFile(u"ultimo.dat", 2);
        change(last);
        return std::vector<RawEntry>{plainFile(u"primero.dat", 1), last};
    };
    struct Case {
        const char* name;
        std::vector<std::byte> batch;
    };
    std::vector<Case> cases;
    cases.push_back({"empty batch", {}});
    cases.push_back({"shorter than a header", std::vector<std::byte>(kDirectoryEntryHeader - 1)});
    cases.push_back({"name length 0", batchOf(withEntry([](RawEntry& e) { e.nameBytes = 0; }))});
    cases.push_back({"name length 1", batchOf(withEntry([](RawEntry& e) { e.nameBytes = 1; }))});
    cases.push_back({"odd name length", batchOf(withEntry([](RawEntry& e) { e.nameBytes = 5; }))});
    cases.push_back({"name past the batch", batchOf(withEntry([](RawEntry& e) { e.nameBytes = 0x10000; }))});
    cases.push_back({"huge name length", batchOf(withEntry([](RawEntry& e) { e.nameBytes = 0xfffffffe; }))});
    {
        auto b = batchOf(withEntry([](RawEntry&) {}));
        b.resize(b.size() - 8);  // the last name is cut off by the end of the batch
        cases.push_back({"last name cut off", b});
    }
    {
        auto entries = withEntry([](RawEntry&) {});
        entries[0].next = static_cast<std::uint32_t>(kDirectoryEntryHeader + 2 * 11 - 2);  // inside its own name
        cases.push_back({"next inside the name", batchOf(entries)});
        entries[0].next = 8;
        cases.push_back({"next inside the header", batchOf(entries)});
        entries[0].next = 0x20000;
        cases.push_back({"next past the batch", batchOf(entries, 65536)});
    }
    {
        // The second entry's header would start inside the batch and end past it.
        auto entries = std::vector<RawEntry>{plainFile(u"a", 1), plainFile(u"b", 2)};
        auto b = batchOf(entries);
        b.resize(112 + kDirectoryEntryHeader - 1);
        cases.push_back({"header cut off", b});
    }
    for (const Case& c : cases) {
        directoryListing out;
        EXPECT_FALSE(walkDirectoryBatch(c.batch, 1, out)) << c.name;
    }

    // The well-formed neighbours of those cases are accepted.
    directoryListing out;
    auto entries = withEntry([](RawEntry&) {});
    entries[0].next = static_cast<std::uint32_t>(kDirectoryEntryHeader + 2 * 11);  // exactly header + name
    auto exact = batchOf(entries);
    // Move the second entry to where the exact offset points.
    std::vector<std::byte> packed(exact.begin(), exact.begin() + kDirectoryEntryHeader + 22);
    auto second = batchOf({plainFile(u"ultimo.dat", 2)});
    packed.insert(packed.end(), second.begin(), second.end());
    EXPECT_TRUE(walkDirectoryBatch(packed, 1, out));
    EXPECT_EQ(out.size(), 2u);
}

TEST(DirectoryBatch, MoreThanTheLimitGivesNothing) {
    directoryListing out;
    std::uint64_t id = 1;
    bool ok = true;
    // Full 64 KiB batches until the limit is reached, then one entry more.
    while (ok && out.size() < kListingEntriesMax) {
        std::vector<RawEntry> entries;
        std::size_t bytes = 0;
        while (bytes + 136 <= kListingBatchBytes && out.size() + entries.size() < kListingEntriesMax) {
            std::u16string name = u"f";
            for (std::uint64_t v = id; v; v /= 10) name += static_cast<char16_t>(u'0' + v % 10);
            entries.push_back(plainFile(name, id++));
            bytes += 136;
        }
        ok = walkDirectoryBatch(batchOf(entries), 1, out);
    }
    ASSERT_TRUE(ok);
    ASSERT_EQ(out.size(), kListingEntriesMax);
    // Entries that are not recorded do not count, nor does a name seen before.
    RawEntry folder = plainFile(u"carpeta", id);
    folder.attributes = 0x10;
    EXPECT_TRUE(walkDirectoryBatch(batchOf({folder, plainFile(u"f1", 1)}), 1, out));
    EXPECT_EQ(out.size(), kListingEntriesMax);
    EXPECT_FALSE(walkDirectoryBatch(batchOf({plainFile(u"uno-mas", id)}), 1, out));
}

// ---- the real listing ---------------------------------------------------------------------------------------------

class FolderListing : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = RootedDir::open(dir_.path());
        ASSERT_TRUE(r) << r.error().text();
        root_ = std::move(*r);
    }
    std::string openedFingerprint(const std::string& rel) {
        auto f = root_.openRead(rel);
        EXPECT_TRUE(f) << rel;
        return f ? fileFingerprint(*f) : "<no abre>";
    }
    TempDir dir_;
    RootedDir root_;
    base::Context ctx_ = base::Context::background();
};

TEST_F(FolderListing, GivesWhatOpeningEachFileGives) {
    dir_.put("Vuro.exe", "MZ....");
    dir_.put("orvel.ini", "");
    dir_.put("quorin/config.ini", std::string(70000, 'x'));
    dir_.put("quorin/data/a.dat", "a");
    auto top = directoryFingerprints(ctx_, root_, ".");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->size(), 2u);  // the folder quorin is left out
    EXPECT_EQ(top->at("Vuro.exe"), (directoryMeasurement{openedFingerprint("Vuro.exe"), 6}));
    EXPECT_EQ(top->at("orvel.ini"), (directoryMeasurement{openedFingerprint("orvel.ini"), 0}));
    EXPECT_FALSE(top->at("Vuro.exe").fingerprint.empty());

    auto sub = directoryFingerprints(ctx_, root_, "./quorin");
    ASSERT_TRUE(sub);
    ASSERT_EQ(sub->size(), 1u);
    EXPECT_EQ(sub->at("config.ini"), (directoryMeasurement{openedFingerprint("quorin/config.ini"), 70000}));
    EXPECT_NE(sub->at("config.ini").fingerprint, top->at("Vuro.exe").fingerprint);
}

TEST_F(FolderListing, ManyBatches) {
    // Long names: about 350 entries fit in one 64 KiB batch.
    const std::string stem(40, 'n');
    for (int i = 0; i < 1200; ++i) dir_.put("muchos/" + stem + std::to_string(i), std::to_string(i));
    auto listed = directoryFingerprints(ctx_, root_, "muchos");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1200u);
    for (int i : {0, 599, 1199}) {
        const std::string name = stem + std::to_string(i);
        EXPECT_EQ(listed->at(name).fingerprint, openedFingerprint("muchos/" + name)) << name;
    }
}

TEST_F(FolderListing, NothingForWhatIsNotAPlainFolder) {
    dir_.put("a.txt", "a");
    fs::create_directories(dir_.path() / "vacia");
    EXPECT_FALSE(directoryFingerprints(ctx_, root_, "nada"));
    EXPECT_FALSE(directoryFingerprints(ctx_, root_, "a.txt"));
    EXPECT_FALSE(directoryFingerprints(ctx_, root_, "../x"));
    auto empty = directoryFingerprints(ctx_, root_, "vacia");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(FolderListing, EndedContextGivesNothing) {
    dir_.put("a.txt", "a");
    auto scope = base::withCancel(ctx_);
    scope.cancel();
    EXPECT_FALSE(directoryFingerprints(scope.ctx, root_, "."));
}

// Rewriting a file, even with the same bytes, moves its change time on; a
// fresh file gets a new file number. Either way its fingerprint changes.
TEST_F(FolderListing, RewritingChangesTheFingerprint) {
    dir_.put("a.dat", "contenido");
    const std::string before = openedFingerprint("a.dat");
    std::string after = before;
    // The clock the file system stamps with may tick coarsely; write again until it has moved.
    for (int i = 0; i < 400 && after == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        dir_.put("a.dat", "contenido");
        after = openedFingerprint("a.dat");
    }
    EXPECT_NE(after, before);
    auto listed = directoryFingerprints(ctx_, root_, ".");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at("a.dat").fingerprint, after);

    ASSERT_TRUE(fs::copy_file(dir_.path() / "a.dat", dir_.path() / "b.dat"));
    fs::rename(dir_.path() / "b.dat", dir_.path() / "a.dat");
    EXPECT_NE(openedFingerprint("a.dat"), after);
}

TEST(FileFingerprint, EmptyForAClosedFile) {
    OpenFile none;
    EXPECT_EQ(fileFingerprint(none), "");
}

}  // namespace
}  // namespace orvelplan

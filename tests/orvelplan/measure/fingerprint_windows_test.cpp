// Windows only, run under Wine: the fingerprint against the Win32 calls made
// directly, the real volume check and listing, and the case-insensitive names.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "orvelplan/catalog/crypto.h"
#include "orvelplan/measure/fingerprint.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using ::testsupport::TempDir;

struct Win32View {
    std::string fingerprint;
    DWORD volumeSerial = 0;
    std::wstring fileSystem;
};

// The fingerprint and the volume as the documented calls give them.
Win32View win32View(const fs::path& p) {
    Win32View v;
    HANDLE h = CreateFileW(p.wstring().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return v;
    BY_HANDLE_FILE_INFORMATION bi;
    FILE_BASIC_INFO basic;
    wchar_t fsName[MAX_PATH + 1] = {};
    if (GetFileInformationByHandle(h, &bi) && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        GetVolumeInformationByHandleW(h, nullptr, 0, &v.volumeSerial, nullptr, nullptr, fsName, MAX_PATH + 1)) {
        v.fingerprint = fingerprint(bi.dwVolumeSerialNumber,
                                    (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow,
                                    (static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow,
                                    basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart);
        v.fileSystem = fsName;
    }
    CloseHandle(h);
    return v;
}

class FingerprintWindows : public ::testing::Test {
protected:
    void SetUp() override {
        auto r =
            OpenSlotInstaller(dir_.path(), testing::testPublic(), {}, [](std::string_view p) { return SafePath(p); });
        ASSERT_TRUE(r) << r.error().text();
        in_ = std::move(*r);
    }
    TempDir dir_;
    Installer in_;
};

TEST_F(FingerprintWindows, OpenFileAndListingGiveTheWin32Values) {
    dir_.put("Vuro.exe", std::string(5000, 'M'));
    dir_.put("quorin/config.ini", "[red]");
    const Win32View want = win32View(dir_.path() / "Vuro.exe");
    ASSERT_FALSE(want.fingerprint.empty());

    auto f = in_.Root.openRead("Vuro.exe");
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(fileFingerprint(*f), want.fingerprint);

    if (want.fileSystem != L"NTFS") GTEST_SKIP() << "the temporary folder is not on NTFS: nothing is listed there";
    auto listed = directoryFingerprints(base::Context::background(), in_.Root, ".");
    ASSERT_TRUE(listed) << "the FileIdBothDirectoryInfo listing of an NTFS folder";
    EXPECT_EQ(listed->at("Vuro.exe"), (directoryMeasurement{want.fingerprint, 5000}));
    EXPECT_FALSE(listed->contains("quorin"));
    EXPECT_FALSE(listed->contains(".update"));
    // The first number is the serial of the folder's volume.
    const std::string serial = fingerprint(want.volumeSerial, 0, 0, 0, 0);
    EXPECT_EQ(listed->at("Vuro.exe").fingerprint.substr(0, want.fingerprint.find(':')),
              serial.substr(0, serial.find(':')));
}

// The listing is case-sensitive, the file system is not: a name whose letter
// case differs from the catalog is not confirmed from the listing but is
// opened by its catalog name and accepted by its hash.
TEST_F(FingerprintWindows, NameInOtherLetterCaseIsAcceptedByItsHash) {
    const std::string content(4096, 'q');
    dir_.put("vuro.EXE", content);
    const File f{"Vuro.exe", "https://cdn.example/Vuro.exe", 4096, sha256Hex(content)};
    measurementCache cache;
    measurementPass pass = beginMeasurementPass(in_);
    EXPECT_EQ(observeInPass(in_, "./Vuro.exe", pass), observed{});
    ASSERT_TRUE(matchInPass(in_, "./Vuro.exe", pass, &cache, f));
    EXPECT_EQ(in_.Counters.HashBytes, 4096);
    EXPECT_EQ(in_.Counters.CacheHits, 0);
    ASSERT_NE(cache.find("./Vuro.exe"), nullptr) << "remembered under the catalog's spelling";

    // Next time the listing still misses it, and the file's own fingerprint confirms it unread.
    in_.Counters.HashBytes = 0;
    measurementPass next = beginMeasurementPass(in_);
    EXPECT_TRUE(matchInPass(in_, "./Vuro.exe", next, &cache, f));
    EXPECT_EQ(in_.Counters.HashBytes, 0);
    EXPECT_EQ(in_.Counters.CacheHits, 1);
}

}  // namespace
}  // namespace orvelplan

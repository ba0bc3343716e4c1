// The read-only attribute of a file, as a player sets it in Explorer, for the
// Windows tests of the engine's file layer.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace orvelplan::testing {

inline DWORD attributesOf(const std::filesystem::path& p) {
    return GetFileAttributesW(p.wstring().c_str());
}

inline bool isReadOnly(const std::filesystem::path& p) {
    DWORD a = attributesOf(p);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

// Adds the attribute to what the file already carries.
inline void makeReadOnly(const std::filesystem::path& p) {
    DWORD a = attributesOf(p);
    ASSERT_NE(a, INVALID_FILE_ATTRIBUTES) << p.string();
    ASSERT_TRUE(SetFileAttributesW(p.wstring().c_str(), a | FILE_ATTRIBUTE_READONLY)) << p.string() << " "
                                                                                       << GetLastError();
    ASSERT_TRUE(isReadOnly(p)) << p.string();
}

}  // namespace orvelplan::testing

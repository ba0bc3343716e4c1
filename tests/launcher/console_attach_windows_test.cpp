// The Win32 side of the console decision. Under Wine every program is started
// with its standard handles wired to the Unix side, so what is checked here is
// how the handles are read and that handles which lead somewhere are left
// alone; attaching a console from cmd or PowerShell needs Windows itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/console_attach.h"
#include "launcher/handle_windows.h"

namespace launcher {
namespace {

// Puts the process's standard output and error back as they were.
class StdHandles : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = GetStdHandle(STD_OUTPUT_HANDLE);
        err_ = GetStdHandle(STD_ERROR_HANDLE);
        file_ = std::filesystem::temp_directory_path() /
                ("vuro-consola-" + std::to_string(GetCurrentProcessId()) + ".txt");
    }
    void TearDown() override {
        SetStdHandle(STD_OUTPUT_HANDLE, out_);
        SetStdHandle(STD_ERROR_HANDLE, err_);
        std::error_code ec;
        std::filesystem::remove(file_, ec);
    }
    HANDLE out_ = nullptr, err_ = nullptr;
    std::filesystem::path file_;
};

TEST_F(StdHandles, WhatLeadsSomewhere) {
    ownedHandle file(CreateFileW(file_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.get());
    ownedHandle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr));
    ASSERT_TRUE(nul.get());
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    ownedHandle pipeRead(readEnd), pipeWrite(writeEnd);

    const struct {
        const char* name;
        HANDLE handle;
        bool redirected;
    } cases[] = {
        {"a file", file.get(), true},
        {"a pipe", pipeWrite.get(), true},
        {"NUL", nul.get(), true},
        {"no handle", nullptr, false},
        {"an invalid handle", INVALID_HANDLE_VALUE, false},
    };
    const consoleOps ops = systemConsoleOps();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, c.handle));
        EXPECT_EQ(ops.redirected(stdStream::error), c.redirected);
    }
}

TEST_F(StdHandles, RedirectedStreamsAreLeftAlone) {
    ownedHandle file(CreateFileW(file_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.get());
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, file.get()));
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, file.get()));
    const consoleAttach got = attachParentConsole(systemConsoleOps());
    EXPECT_FALSE(got.attached);
    EXPECT_TRUE(got.reopened.empty());
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), file.get());
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), file.get());
}

}  // namespace
}  // namespace launcher

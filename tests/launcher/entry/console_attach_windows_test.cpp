// The Win32 side of the console decision. Under Wine a program started from
// the Unix side gets its standard handles wired to it, so the console case is
// made here: this program opens a console of its own and starts itself again
// without one and without standard handles (as cmd starts a GUI program), and
// the child, through the real operations, writes into the parent's console,
// which the parent then reads back. What Wine cannot show: cmd's and
// PowerShell's own behaviour around a GUI program (not waiting for it), and
// the C streams' reopening (Wine's C runtime will not reopen a stream that
// started without a descriptor, which Windows' does), so the child writes
// through the standard handles the decision set.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "launcher/entry/console_attach.h"
#include "launcher/entry/handle_windows.h"

namespace launcher {
namespace {

// Puts the process's standard output and error back as they were.
class StdHandles : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = GetStdHandle(STD_OUTPUT_HANDLE);
        err_ = GetStdHandle(STD_ERROR_HANDLE);
        file_ =
            std::filesystem::temp_directory_path() / ("vuro-consola-" + std::to_string(GetCurrentProcessId()) + ".txt");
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
    ownedHandle nul(
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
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

// Run only as the child of ParentConsoleReceivesWhatIsNotRedirected: writes
// one line to each standard handle after the decision.
TEST(ConsoleChild, DISABLED_WritesThroughTheParentsConsole) {
    const consoleAttach got = attachParentConsole(systemConsoleOps());
    for (auto [id, line] : {std::pair{STD_OUTPUT_HANDLE, "salida-por-consola\r\n"},
                            std::pair{STD_ERROR_HANDLE, "error-por-consola\r\n"}}) {
        DWORD written = 0;
        WriteFile(GetStdHandle(id), line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    }
    EXPECT_TRUE(got.attached);
}

// The text of the calling process's console.
std::string consoleText() {
    ownedHandle out(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!out.get() || !GetConsoleScreenBufferInfo(out.get(), &info)) return {};
    std::string text(static_cast<std::size_t>(info.dwSize.X) * static_cast<std::size_t>(info.dwSize.Y), ' ');
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterA(out.get(), text.data(), static_cast<DWORD>(text.size()), COORD{0, 0}, &got)) {
        return {};
    }
    text.resize(got);
    return text;
}

std::string fileText(const std::filesystem::path& p) {
    std::string out;
    if (FILE* f = _wfopen(p.c_str(), L"rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

std::wstring selfPath() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(self, n) : std::wstring();
}

// Keeps this process's standard handles out of what children inherit, for
// its lifetime.
class noInheritance {
public:
    noInheritance() {
        for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            HANDLE h = GetStdHandle(which);
            DWORD flags = 0;
            if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetHandleInformation(h, &flags)) continue;
            if (!(flags & HANDLE_FLAG_INHERIT)) continue;
            if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0)) cleared_.push_back(h);
        }
    }
    ~noInheritance() {
        for (HANDLE h : cleared_) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    noInheritance(const noInheritance&) = delete;
    noInheritance& operator=(const noInheritance&) = delete;

private:
    std::vector<HANDLE> cleared_;
};

// Run only as the child of ParentConsoleReceivesWhatIsNotRedirected: opens a
// console of its own, as cmd has, and starts the console child into it.
TEST_F(StdHandles, DISABLED_ConsoleParent) {
    struct Case {
        const char* name;
        bool outputToFile;
        bool outputOnConsole, errorOnConsole, outputInFile;
    };
    const std::vector<Case> cases = {
        {"nothing redirected", false, true, true, false},
        {"output to a file", true, false, true, true},
    };
    const std::wstring self = selfPath();
    ASSERT_FALSE(self.empty());
    // The console's server program, which Wine starts for AllocConsole, and
    // the child inherit what is inheritable; this program's own standard
    // handles (the test runner's pipes) must not go with them, or the runner
    // waits for a server that outlives this program.
    noInheritance keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A console of this process's own, as cmd has; the child gets none.
        FreeConsole();
        ASSERT_TRUE(AllocConsole());
        ownedHandle file;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        if (c.outputToFile) {
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
            file =
                ownedHandle(CreateFileW(file_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
            ASSERT_TRUE(file.get());
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = file.get();
        }
        std::wstring cmd = L"\"" + self +
                           L"\" --gtest_also_run_disabled_tests"
                           L" --gtest_filter=ConsoleChild.DISABLED_WritesThroughTheParentsConsole";
        PROCESS_INFORMATION pi{};
        const BOOL started = CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, c.outputToFile, DETACHED_PROCESS,
                                            nullptr, nullptr, &si, &pi);
        ASSERT_TRUE(started) << GetLastError();
        CloseHandle(pi.hThread);
        ownedHandle child(pi.hProcess);
        ASSERT_EQ(WaitForSingleObject(child.get(), 60000), WAIT_OBJECT_0);
        DWORD code = 1;
        GetExitCodeProcess(child.get(), &code);
        file = ownedHandle();
        const std::string screen = consoleText();
        const std::string written = fileText(file_);
        FreeConsole();
        EXPECT_EQ(code, 0u) << screen << written;
        EXPECT_EQ(screen.find("salida-por-consola") != std::string::npos, c.outputOnConsole) << screen;
        EXPECT_EQ(screen.find("error-por-consola") != std::string::npos, c.errorOnConsole) << screen;
        EXPECT_EQ(written.find("salida-por-consola") != std::string::npos, c.outputInFile) << written;
        std::error_code ec;
        std::filesystem::remove(file_, ec);
    }
}

// The console case runs in a child of this program: a process that has given
// up its console (FreeConsole) starts later console programs differently
// under Wine, and a console server started for one of those can outlive its
// program and keep the test runner waiting for its output.
TEST(ConsoleAttach, ParentConsoleReceivesWhatIsNotRedirected) {
    wchar_t display[8];
    if (GetEnvironmentVariableW(L"DISPLAY", display, 8) == 0) GTEST_SKIP() << "Wine's consoles need a display";
    const std::wstring self = selfPath();
    ASSERT_FALSE(self.empty());
    const std::filesystem::path report = std::filesystem::temp_directory_path() /
                                         ("vuro-consola-" + std::to_string(GetCurrentProcessId()) + ".xml");
    std::wstring cmd = L"\"" + self +
                       L"\" --gtest_also_run_disabled_tests --gtest_filter=StdHandles.DISABLED_ConsoleParent"
                       L" --gtest_output=xml:" +
                       report.wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                               &si, &pi))
        << GetLastError();
    CloseHandle(pi.hThread);
    ownedHandle child(pi.hProcess);
    ASSERT_EQ(WaitForSingleObject(child.get(), 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(child.get(), &code);
    const std::string xml = fileText(report);
    std::error_code ec;
    std::filesystem::remove(report, ec);
    EXPECT_EQ(code, 0u) << xml;
    // The child ran its case: an empty filter also ends with 0.
    EXPECT_NE(xml.find("name=\"DISABLED_ConsoleParent\" file"), std::string::npos) << xml;
}

}  // namespace
}  // namespace launcher

// The built program: exit statuses and where its texts go.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/orvel/orvel_fixture.h"
#include "tests/support/run_program.h"

namespace orvel::tooltest {
namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Runs the built tool directly with these arguments.
::testsupport::ProgramRun exec(const Args& args) {
    return ::testsupport::runProgram(fs::path(ORVEL_EXE).make_preferred(), args);
}

TEST(Program, HelpOnEveryCommand) {
    for (std::string cmd : {"", "keygen", "pubkey", "publish", "refresh", "install", "verify", "rollback"}) {
        Args args;
        if (!cmd.empty()) args.push_back(cmd);
        args.push_back("--help");
        const auto e = exec(args);
        const std::string usage = "usage: orvel " + (cmd.empty() ? cmd : cmd + " ");
        EXPECT_EQ(e.status, 0) << cmd << " " << e.failure << e.err;
        EXPECT_NE(e.out.find(usage), std::string::npos) << cmd << ": " << e.out;
        EXPECT_TRUE(e.err.empty()) << cmd << ": " << e.err;
    }
}

// Every argument reaches the tool as it was given, blanks, quotes, backslashes
// and empty ones included (an unknown command is echoed back whole).
TEST(Program, ArgumentsArriveWhole) {
    for (const std::string arg : {"", "dos palabras", "con\ttab", "comilla\"dentro", "\"entre comillas\"", "barra\\",
                                  "barras\\\\", "barra \\\" comilla", "C:\\ruta con blanco\\", "a\\\\\"b", "ñandú"}) {
        const auto e = exec({arg, "siguiente"});
        EXPECT_EQ(e.status, 2) << arg << " " << e.failure;
        EXPECT_NE(e.err.find("unknown command \"" + arg + "\""), std::string::npos) << arg << "\n" << e.err;
    }
}

// The tool starts without a command interpreter: under Windows a shell start
// goes through cmd.exe (COMSPEC), one more process start that can fail on a
// loaded machine and then reports -1 with the previous outputs still in place.
TEST(Program, StartsWithoutTheShell) {
#ifndef _WIN32
    GTEST_SKIP() << "the shell is /bin/sh here, not a setting";
#else
    const DWORD n = GetEnvironmentVariableW(L"COMSPEC", nullptr, 0);
    std::wstring saved(n, L'\0');
    if (n) saved.resize(GetEnvironmentVariableW(L"COMSPEC", saved.data(), n));
    ASSERT_TRUE(SetEnvironmentVariableW(L"COMSPEC", L"C:\\no-existe\\cmd.exe"));
    const auto e = exec({"--help"});
    SetEnvironmentVariableW(L"COMSPEC", n ? saved.c_str() : nullptr);
    EXPECT_EQ(e.status, 0) << e.failure << e.err;
    EXPECT_NE(e.out.find("usage: orvel "), std::string::npos) << e.out;
#endif
}

TEST(Program, ExitStatuses) {
    ::testsupport::TempDir dir("orvel-cli");
    struct Case {
        Args args;
        int status;
        std::string err;  // a piece of standard error
    } cases[] = {
        {{}, 2, "usage: orvel COMMAND"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"publish", "--key", "k.pem"}, 2, "usage: orvel publish"},
        {{"refresh", "--key", "k.pem"}, 2, "--out is required"},
        {{"verify", "DIR"}, 2, "--public-key is required"},
        {{"install", "--public-key", std::string(64, 'a'), "DIR"}, 2, "--release-url is required"},
        {{"pubkey", u8(dir.path() / "missing.pem")}, 1, "orvel pubkey: signing key"},
        {{"verify", "--public-key", "12", u8(dir.path())}, 1, "public key must be 64 hex digits"},
    };
    for (const auto& c : cases) {
        const auto e = exec(c.args);
        const std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(e.status, c.status) << shown << " " << e.failure << "\n" << e.err;
        EXPECT_NE(e.err.find(c.err), std::string::npos) << shown << "\n" << e.err;
        EXPECT_TRUE(e.out.empty()) << shown << "\n" << e.out;
    }
    // A key path with a blank and a quote-free argument list: the tool gets it as one argument.
    const std::string key = u8(dir.path() / "mi clave.pem");
    const auto made = exec({"keygen", key});
    ASSERT_EQ(made.status, 0) << made.failure << made.err;
    const auto shown = exec({"pubkey", key});
    EXPECT_EQ(shown.status, 0) << shown.failure << shown.err;
    EXPECT_EQ(shown.out, made.out);
    EXPECT_EQ(exec({"keygen", key}).status, 1);
}

}  // namespace
}  // namespace orvel::tooltest

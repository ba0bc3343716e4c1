// The built program: exit statuses and where its texts go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/orvel/orvel_fixture.h"

namespace orvel::tooltest {
namespace {

namespace fs = std::filesystem;

struct Exec {
    int status = -1;
    std::string out, err;
};

// Runs the tool through the shell with its streams in files.
Exec exec(const ::testsupport::TempDir& dir, const std::string& args) {
    const fs::path out = dir.path() / "stdout.txt";
    const fs::path err = dir.path() / "stderr.txt";
    fs::path exe = fs::path(ORVEL_EXE).make_preferred();
    std::string cmd;
#ifdef _WIN32
    cmd += '"';  // cmd.exe strips one pair of quotes around the whole line
#endif
    cmd += '"';
    cmd += exe.string();
    cmd += "\" ";
    cmd += args;
    cmd += " >\"";
    cmd += out.string();
    cmd += "\" 2>\"";
    cmd += err.string();
    cmd += '"';
#ifdef _WIN32
    cmd += '"';
#endif
    Exec e;
    int rc = std::system(cmd.c_str());
#ifdef _WIN32
    e.status = rc;
#else
    e.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
    e.out = text(out);
    e.err = text(err);
    return e;
}

TEST(Program, HelpOnEveryCommand) {
    ::testsupport::TempDir dir("orvel-cli");
    for (std::string cmd : {"", "keygen ", "pubkey ", "publish ", "refresh ", "install ", "verify ", "rollback "}) {
        Exec e = exec(dir, cmd + "--help");
        EXPECT_EQ(e.status, 0) << cmd << e.err;
        EXPECT_NE(e.out.find("usage: orvel " + cmd), std::string::npos) << cmd << ": " << e.out;
        EXPECT_TRUE(e.err.empty()) << cmd << ": " << e.err;
    }
}

TEST(Program, ExitStatuses) {
    ::testsupport::TempDir dir("orvel-cli");
    struct Case {
        std::string args;
        int status;
        std::string err;  // a piece of standard error
    } cases[] = {
        {"", 2, "usage: orvel COMMAND"},
        {"frobnicate", 2, "unknown command"},
        {"publish --key k.pem", 2, "usage: orvel publish"},
        {"refresh --key k.pem", 2, "--out is required"},
        {"verify DIR", 2, "--public-key is required"},
        {"install --public-key " + std::string(64, 'a') + " DIR", 2, "--release-url is required"},
        {"pubkey \"" + u8(dir.path() / "missing.pem") + "\"", 1, "orvel pubkey: signing key"},
        {"verify --public-key 12 \"" + u8(dir.path()) + "\"", 1, "public key must be 64 hex digits"},
    };
    for (const auto& c : cases) {
        Exec e = exec(dir, c.args);
        EXPECT_EQ(e.status, c.status) << c.args << "\n" << e.err;
        EXPECT_NE(e.err.find(c.err), std::string::npos) << c.args << "\n" << e.err;
        EXPECT_TRUE(e.out.empty()) << c.args << "\n" << e.out;
    }
    const std::string key = u8(dir.path() / "k.pem");
    Exec made = exec(dir, "keygen \"" + key + "\"");
    ASSERT_EQ(made.status, 0) << made.err;
    Exec shown = exec(dir, "pubkey \"" + key + "\"");
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, made.out);
    EXPECT_EQ(exec(dir, "keygen \"" + key + "\"").status, 1);
}

}  // namespace
}  // namespace orvel::tooltest

// receiveGrant reading a code piped into standard input, as a parent
// program does with --grant-stdin: the process's own standard handles are
// pointed at pipes for the duration of each case.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "launcher/account/grant_entry.h"

namespace launcher {
namespace {

struct Piped {
    std::string prompts;  // what receiveGrant wrote to standard output
    base::Result<base::SecretBytes> got = base::fail(base::errInvalid);
};

// Runs receiveGrant(true) with input waiting in a pipe (its writer closed).
Piped withStandardInput(const std::string& input) {
    Piped out;
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    EXPECT_TRUE(CreatePipe(&inRead, &inWrite, nullptr, 0));
    EXPECT_TRUE(CreatePipe(&outRead, &outWrite, nullptr, 65536));
    DWORD n = 0;
    EXPECT_TRUE(input.empty() || WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &n, nullptr));
    CloseHandle(inWrite);
    const HANDLE savedIn = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE savedOut = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, inRead);
    SetStdHandle(STD_OUTPUT_HANDLE, outWrite);
    out.got = receiveGrant(true);
    SetStdHandle(STD_INPUT_HANDLE, savedIn);
    SetStdHandle(STD_OUTPUT_HANDLE, savedOut);
    CloseHandle(outWrite);
    char buf[4096];
    while (ReadFile(outRead, buf, sizeof buf, &n, nullptr) && n > 0) out.prompts.append(buf, n);
    CloseHandle(outRead);
    CloseHandle(inRead);
    return out;
}

TEST(ConsoleGrant, StandardInputGivesOneAttempt) {
    struct Case {
        const char* name;
        std::string input;
        std::string code;  // empty: an error is expected
        const base::Error* err;
        int prompts;
    };
    const Case cases[] = {
        {"largest code with CRLF", "2147483647\r\n", "2147483647", nullptr, 1},
        {"leading zero uses the only attempt", "0042\n", "", &errGrantAttempts, 1},
        {"no line feed", "12345", "", &errGrantIncomplete, 1},
        {"nothing at all", "", "", &errGrantIncomplete, 1},
    };
    for (const Case& c : cases) {
        Piped p = withStandardInput(c.input);
        if (c.err) {
            ASSERT_FALSE(p.got) << c.name;
            EXPECT_TRUE(p.got.error().is(*c.err)) << c.name << ": " << p.got.error().text();
        } else {
            ASSERT_TRUE(p.got) << c.name << ": " << p.got.error().text();
            EXPECT_EQ(p.got->view(), c.code) << c.name;
        }
        int seen = 0;
        for (std::size_t at = p.prompts.find(grantPrompt); at != std::string::npos;
             at = p.prompts.find(grantPrompt, at + 1)) {
            ++seen;
        }
        EXPECT_EQ(seen, c.prompts) << c.name << ": " << p.prompts;
        EXPECT_EQ(p.prompts.find(c.input.empty() ? "\x01" : c.input.substr(0, 4)), std::string::npos)
            << c.name << ": the code was echoed";
    }
}

}  // namespace
}  // namespace launcher

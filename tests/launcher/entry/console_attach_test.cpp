// Which streams of a maintenance command get the parent's console.
#include "launcher/entry/console_attach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

struct ConsoleCase {
    const char* name;
    bool outputRedirected;
    bool errorRedirected;
    bool parentConsole;              // AttachConsole(ATTACH_PARENT_PROCESS) succeeds
    bool reopenFails;                // CONOUT$ cannot be opened
    std::vector<std::string> calls;  // the operations reached, in order
    bool attached;
    std::vector<stdStream> reopened;
};

std::string name(stdStream s) {
    return s == stdStream::output ? "salida" : "error";
}

TEST(AttachParentConsole, DecisionTable) {
    using enum stdStream;
    const std::vector<ConsoleCase> cases = {
        {"both redirected: nothing attached",
         true,
         true,
         true,
         false,
         {"redirigido salida", "redirigido error"},
         false,
         {}},
        {"console parent, nothing redirected",
         false,
         false,
         true,
         false,
         {"redirigido salida", "redirigido error", "adjuntar", "reabrir salida", "reabrir error"},
         true,
         {output, error}},
        {"console parent, output to a file",
         true,
         false,
         true,
         false,
         {"redirigido salida", "redirigido error", "adjuntar", "reabrir error"},
         true,
         {error}},
        {"console parent, errors to a file",
         false,
         true,
         true,
         false,
         {"redirigido salida", "redirigido error", "adjuntar", "reabrir salida"},
         true,
         {output}},
        {"no console (Explorer)",
         false,
         false,
         false,
         false,
         {"redirigido salida", "redirigido error", "adjuntar"},
         false,
         {}},
        {"no console, output to a file",
         true,
         false,
         false,
         false,
         {"redirigido salida", "redirigido error", "adjuntar"},
         false,
         {}},
        {"both redirected, no console", true, true, false, false, {"redirigido salida", "redirigido error"}, false, {}},
        {"console parent, CONOUT$ unavailable",
         false,
         false,
         true,
         true,
         {"redirigido salida", "redirigido error", "adjuntar", "reabrir salida", "reabrir error"},
         true,
         {}},
    };
    for (const ConsoleCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        consoleOps ops;
        ops.redirected = [&](stdStream s) {
            calls.push_back("redirigido " + name(s));
            return s == output ? c.outputRedirected : c.errorRedirected;
        };
        ops.attachParent = [&] {
            calls.push_back("adjuntar");
            return c.parentConsole;
        };
        ops.reopen = [&](stdStream s) {
            calls.push_back("reabrir " + name(s));
            return !c.reopenFails;
        };
        const consoleAttach got = attachParentConsole(ops);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(got.attached, c.attached);
        EXPECT_EQ(got.reopened, c.reopened);
    }
}

}  // namespace
}  // namespace launcher

#include "tools/orvel/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvel {
namespace {

int count(const std::string& s, std::string_view piece) {
    int n = 0;
    for (auto pos = s.find(piece); pos != std::string::npos; pos = s.find(piece, pos + 1)) ++n;
    return n;
}

TEST(ProgressReport, PlainLinesAtMostOnePerTenthAndNeverBackwards) {
    std::ostringstream err;
    {
        ProgressReport r(err, false);
        r.phase("paquetes");
        for (int i = 0; i <= 1000; ++i) r.bytes(i, 1000);
        r.bytes(10, 1000);    // a worker reporting late
        r.phase("paquetes");  // the same phase again is no new phase
    }
    const std::string s = err.str();
    EXPECT_EQ(count(s, "orvel: paquetes\n"), 1) << s;
    EXPECT_EQ(count(s, "\n"), 12) << s;  // the phase, then 0%, 10%, ... 100%
    EXPECT_NE(s.find("orvel: paquetes 100% 1000/1000 bytes"), std::string::npos) << s;
    EXPECT_EQ(s.find('\r'), std::string::npos) << "no redrawing when not on a terminal";
    EXPECT_EQ(s.find("10/1000"), std::string::npos) << s;
}

TEST(ProgressReport, TerminalRedrawsOneLineWithABar) {
    std::ostringstream err;
    {
        ProgressReport r(err, true);
        r.phase("stage");
        r.bytes(0, 2048);
        r.bytes(2048, 2048);
        r.phase("plan");
    }
    const std::string s = err.str();
    EXPECT_NE(s.find("\r[..............................] 0%  0 B / 2.0 KiB"), std::string::npos) << s;
    EXPECT_NE(s.find("\r[##############################] 100%  2.0 KiB / 2.0 KiB"), std::string::npos) << s;
    // The redrawn line is ended before the next phase's name.
    EXPECT_NE(s.find("   \norvel: plan\n"), std::string::npos) << s;
}

TEST(ProgressReport, Sizes) {
    EXPECT_EQ(ProgressReport::size(0), "0 B");
    EXPECT_EQ(ProgressReport::size(1023), "1023 B");
    EXPECT_EQ(ProgressReport::size(1536), "1.5 KiB");
    EXPECT_EQ(ProgressReport::size(5.0 * 1024 * 1024 * 1024), "5.0 GiB");
}

}  // namespace
}  // namespace orvel

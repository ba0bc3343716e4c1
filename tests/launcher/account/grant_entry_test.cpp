// Grant entry over real pipes (the form standard input takes with
// --grant-stdin). Runs natively and under Wine.
#include "launcher/account/grant_entry.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace launcher {
namespace {

using namespace std::chrono_literals;

const std::string kPrompt = "Pega tu codigo de acceso y pulsa Enter (no se muestra).\n";
const std::string kRejected = "Codigo invalido: decimal 1..2147483647, sin espacios, signo ni ceros iniciales.\n";

// A pipe whose read end is a grantReader; the write end belongs to the test.
class Pipe {
public:
    Pipe() {
        int fds[2] = {-1, -1};
#ifdef _WIN32
        int rc = _pipe(fds, 4096, _O_BINARY);
#else
        int rc = ::pipe(fds);
#endif
        EXPECT_EQ(rc, 0);
        reader = std::make_shared<fdGrantReader>(fds[0], true);
        writeFd_ = fds[1];
    }
    ~Pipe() {
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void write(std::string_view text) {
        fdGrantWriter w(writeFd_);
        EXPECT_FALSE(w.writeText(text));
    }
    void closeWrite() {
        if (writeFd_ >= 0) {
#ifdef _WIN32
            _close(writeFd_);
#else
            ::close(writeFd_);
#endif
            writeFd_ = -1;
        }
    }

    std::shared_ptr<fdGrantReader> reader;

private:
    int writeFd_ = -1;
};

class RecordingWriter final : public grantWriter {
public:
    base::Error writeText(std::string_view text) override {
        written += text;
        return base::Error();
    }
    std::string written;
};

// Hands out scripted reads, to show how a failure with a byte is taken.
class ScriptedReader final : public grantReader {
public:
    explicit ScriptedReader(std::vector<std::pair<byteRead, std::uint8_t>> steps) : steps_(std::move(steps)) {}
    byteRead readByte(std::uint8_t& byte) override {
        if (next_ == steps_.size()) return byteRead{.end = true};
        auto& [r, b] = steps_[next_++];
        if (r.got) byte = b;
        return r;
    }

private:
    std::vector<std::pair<byteRead, std::uint8_t>> steps_;
    std::size_t next_ = 0;
};

base::Result<base::SecretBytes> typed(std::string_view input, int attempts, RecordingWriter& out, bool close = true) {
    Pipe pipe;
    pipe.write(input);
    if (close) pipe.closeWrite();
    return readGrant(pipe.reader, out, attempts, 20s);
}

TEST(GrantEntry, CodeWithCarriageReturnIsAccepted) {
    RecordingWriter out;
    auto grant = typed("2147483647\r\n", 3, out);
    ASSERT_TRUE(grant) << grant.error().text();
    EXPECT_EQ(grant->view(), "2147483647");
    EXPECT_EQ(out.written, kPrompt);
}

TEST(GrantEntry, LeadingZeroIsRejectedAndTheNextAttemptOffered) {
    RecordingWriter out;
    auto grant = typed("0042\n42\n", 3, out);
    ASSERT_TRUE(grant) << grant.error().text();
    EXPECT_EQ(grant->view(), "42");
    EXPECT_EQ(out.written, kPrompt + kRejected + kPrompt);
}

TEST(GrantEntry, SingleAttemptUsedUp) {
    RecordingWriter out;
    auto grant = typed("0042\n42\n", 1, out);
    ASSERT_FALSE(grant);
    EXPECT_TRUE(grant.error().is(errGrantAttempts));
    EXPECT_EQ(grant.error().text(), "demasiados intentos de tipeo; pide un codigo nuevo");
    EXPECT_EQ(out.written, kPrompt + kRejected);
}

TEST(GrantEntry, CodeForms) {
    struct Case {
        std::string line;
        bool ok;
    };
    const Case cases[] = {
        {"1", true},           {"7", true},         {"2147483647", true}, {"1000000000", true},   {"2147483648", false},
        {"9999999999", false}, {"0", false},        {"01", false},        {"12345678901", false}, {"", false},
        {"+5", false},         {"-5", false},       {" 5", false},        {"5 ", false},          {"1a", false},
        {"5\r\r", false},      {"\xD9\xA1", false},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& c : cases) {
        RecordingWriter out;
        auto grant = typed(c.line + "\n", 1, out);
        EXPECT_EQ(grant.has_value(), c.ok) << "line: " << c.line;
        if (grant) {
            EXPECT_EQ(grant->view(), c.line);
        } else {
            EXPECT_TRUE(grant.error().is(errGrantAttempts)) << c.line << ": " << grant.error().text();
        }
    }
}

TEST(GrantEntry, LongLineEndsTheEntry) {
    RecordingWriter out;
    auto grant = typed(std::string(64, '1') + "\n42\n", 3, out);
    ASSERT_FALSE(grant);
    EXPECT_TRUE(grant.error().is(errGrantTooLong));
    EXPECT_EQ(grant.error().text(), "entrada demasiado larga; vuelve a abrir el lanzador");
    EXPECT_EQ(out.written, kPrompt) << "no further attempt";

    // No line feed needed: the 64th byte is enough.
    RecordingWriter open;
    auto endless = typed(std::string(64, '1'), 3, open, false);
    ASSERT_FALSE(endless);
    EXPECT_TRUE(endless.error().is(errGrantTooLong));
}

TEST(GrantEntry, LineLengthLimit) {
    struct Case {
        std::string input;
        std::string line;  // empty: refused as too long
    };
    const Case cases[] = {
        {std::string(63, 'x') + "\n", std::string(63, 'x')},
        {std::string(62, 'x') + "\r\n", std::string(62, 'x')},
        {std::string(63, 'x') + "\r\n", ""},  // the CR is the 64th byte
        {std::string(64, 'x') + "\n", ""},
        {"a\r\r\n", "a\r"},  // only one CR is dropped
        {"\n", ""},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        pipe.write(c.input);
        pipe.closeWrite();
        auto line = grantLine(*pipe.reader);
        bool tooLong = c.input.size() > 64;
        ASSERT_EQ(line.has_value(), !tooLong) << c.input.size() << " bytes";
        if (line) {
            EXPECT_EQ(line->view(), c.line);
        } else {
            EXPECT_TRUE(line.error().is(errGrantTooLong));
        }
    }
}

TEST(GrantEntry, InputEndingWithoutLineFeed) {
    RecordingWriter out;
    auto grant = typed("12345", 3, out);
    ASSERT_FALSE(grant);
    EXPECT_TRUE(grant.error().is(errGrantIncomplete));
    EXPECT_EQ(grant.error().text(), "entrada incompleta; pide otro codigo");

    RecordingWriter nothing;
    auto none = typed("", 3, nothing);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(errGrantIncomplete));
    EXPECT_EQ(nothing.written, kPrompt);
}

TEST(GrantEntry, ByteDeliveredWithFailureIsTaken) {
    const base::Error broken = base::errInvalid;
    ScriptedReader ends({{{.got = true}, '4'}, {{.got = true}, '2'}, {{.got = true, .err = broken}, '\n'}});
    auto line = grantLine(ends);
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(line->view(), "42");

    ScriptedReader cut({{{.got = true}, '4'}, {{.got = true, .err = broken}, '2'}, {{.got = true}, '\n'}});
    auto incomplete = grantLine(cut);
    ASSERT_FALSE(incomplete);
    EXPECT_TRUE(incomplete.error().is(errGrantIncomplete));
    EXPECT_TRUE(incomplete.error().is(broken));
    EXPECT_EQ(incomplete.error().text(), "entrada incompleta; pide otro codigo");
}

TEST(GrantEntry, TimeOutWhileNothingArrives) {
    Pipe pipe;
    RecordingWriter out;
    std::weak_ptr<fdGrantReader> watch = pipe.reader;
    auto reader = std::move(pipe.reader);
    auto grant = readGrant(reader, out, 3, 200ms);
    reader.reset();
    ASSERT_FALSE(grant);
    EXPECT_TRUE(grant.error().is(errGrantTimeout));
    EXPECT_EQ(grant.error().text(), "tiempo agotado; pide otro codigo y abre de nuevo el lanzador");
    EXPECT_EQ(out.written, kPrompt);

    // The abandoned reader still holds the input; a line that comes now is
    // read and dropped by it, and then it lets go.
    EXPECT_FALSE(watch.expired());
    pipe.write("42\n");
    for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired()) << "the reader task ended after its late line";
}

TEST(GrantEntry, TimeOutCoversAllAttempts) {
    // Each line comes well within the limit of its own attempt, but the three
    // together take longer than the limit.
    Pipe pipe;
    RecordingWriter out;
    std::thread feeder([&] {
        pipe.write("0042\n");
        std::this_thread::sleep_for(300ms);
        pipe.write("0043\n");
        std::this_thread::sleep_for(300ms);
        pipe.write("42\n");
    });
    auto grant = readGrant(pipe.reader, out, 3, 500ms);
    feeder.join();
    ASSERT_FALSE(grant);
    EXPECT_TRUE(grant.error().is(errGrantTimeout)) << grant.error().text();
    EXPECT_TRUE(out.written.starts_with(kPrompt + kRejected + kPrompt)) << out.written;
}

}  // namespace
}  // namespace launcher

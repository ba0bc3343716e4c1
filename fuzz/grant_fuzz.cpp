// Arbitrary console input through the grant code entry: grantLine on its own, then (for one input in sixteen)
// readGrant with one to three attempts. The first byte chooses the attempts, how the input ends (end of input, a
// read error, or the end reported with the last byte) and whether readGrant runs; the rest is what the console
// delivers. Both are checked against a plain model of
// the rules: lines end at a line feed (one CR before it dropped), 64 bytes without one are too long, and a grant
// code is 1 to 10 digits without a leading zero, at most 2147483647.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/account/grant_entry.h"

namespace {

using namespace launcher;

[[noreturn]] void fault(const char* what, std::string_view input) {
    std::fprintf(stderr, "grant fuzz: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
                 static_cast<int>(input.size()), input.data());
    std::abort();
}

enum class Ending { end, error, endWithLast };

class bytesReader final : public grantReader {
public:
    bytesReader(std::string_view bytes, Ending ending) : bytes_(bytes), ending_(ending) {}
    byteRead readByte(std::uint8_t& byte) override {
        if (pos_ < bytes_.size()) {
            byte = static_cast<std::uint8_t>(bytes_[pos_++]);
            return byteRead{.got = true, .end = ending_ == Ending::endWithLast && pos_ == bytes_.size()};
        }
        if (ending_ == Ending::error) return byteRead{.err = base::Error::make("lectura fallida")};
        return byteRead{.end = true};
    }

private:
    std::string_view bytes_;
    Ending ending_;
    std::size_t pos_ = 0;
};

class nullWriter final : public grantWriter {
public:
    base::Error writeText(std::string_view) override { return {}; }
};

struct lineModel {
    std::optional<std::string> line;  // none: failed
    bool tooLong = false;
    std::size_t next = 0;  // where the next line starts
};

lineModel modelLine(std::string_view in, std::size_t from) {
    std::string line;
    for (std::size_t i = from; i < in.size(); ++i) {
        if (in[i] == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return {line, false, i + 1};
        }
        line.push_back(in[i]);
        if (line.size() == grantLineLimit) return {std::nullopt, true, i + 1};
    }
    return {std::nullopt, false, in.size()};
}

bool validGrant(std::string_view s) {
    if (s.empty() || s.size() > 10 || s[0] == '0') return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v <= 2147483647;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int attempts = 1 + (data[0] & 3) % 3;
    const Ending ending = static_cast<Ending>(((data[0] >> 2) & 3) % 3);
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    {
        bytesReader reader(input, ending);
        auto got = grantLine(reader);
        lineModel want = modelLine(input, 0);
        if (want.line) {
            if (!got || got->view() != *want.line) fault("grantLine differs from the model on a whole line", input);
        } else if (got) {
            fault("grantLine returned a line the model does not have", input);
        } else if (want.tooLong ? !got.error().is(errGrantTooLong) : !got.error().is(errGrantIncomplete)) {
            fault("grantLine failed with the wrong error", input);
        }
    }

    // readGrant hands every line over from a thread of its own, which costs far more than reading the line; its
    // own rules are few, so one input in sixteen is enough for them.
    if ((data[0] & 0xF0) != 0xF0) return 0;
    auto reader = std::make_shared<bytesReader>(input, ending);
    nullWriter writer;
    auto got = readGrant(reader, writer, attempts, std::chrono::hours(1));
    std::size_t at = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        lineModel want = modelLine(input, at);
        at = want.next;
        if (!want.line) {
            const base::Error& expected = want.tooLong ? errGrantTooLong : errGrantIncomplete;
            if (got || !got.error().is(expected)) fault("readGrant does not end as the model does", input);
            return 0;
        }
        if (validGrant(*want.line)) {
            if (!got || got->view() != *want.line) fault("readGrant does not return the model's code", input);
            return 0;
        }
    }
    if (got || !got.error().is(errGrantAttempts)) fault("readGrant does not run out of attempts", input);
    return 0;
}

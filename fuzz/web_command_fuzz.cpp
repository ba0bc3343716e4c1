// Arbitrary bytes through parseWebCommand, against a second reading of the same rules over RapidJSON's document
// SAX interface without early refusals (clang refuses RapidJSON 1.1.0's document.h): both must agree on every input,
// and on the fields of every valid one. A valid command must also keep within the page protocol's limits, and its own
// encoding must read back as the same command.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "launcher/web/web_command.h"

namespace {

using launcher::webCommand;

[[noreturn]] void fault(const char* what, std::string_view bytes) {
    std::fprintf(stderr, "web command fuzz: %s\nmessage: %.*s\n", what, static_cast<int>(bytes.size()), bytes.data());
    std::abort();
}

bool same(const webCommand& a, const webCommand& b) {
    return a.Type == b.Type && a.Username == b.Username && a.Password == b.Password && a.Remember == b.Remember &&
           a.Origin == b.Origin;
}

std::size_t utf16Units(std::string_view s) {
    auto u = base::utf8ToUtf16(s);
    return u ? u->size() : SIZE_MAX;
}

bool plain(std::string_view t) {
    static const std::set<std::string_view> kPlain = {"drag",   "play",   "site",   "ready",   "retry",   "close",
                                                      "folder", "change", "verify", "painted", "minimize"};
    return kPlain.contains(t);
}

struct Member {
    enum Kind { other, text, boolean } kind = other;
    std::string name;
    std::string text_;
    bool boolean_ = false;
};

// Every member of the top-level value, whatever it is; whether it was an object, and whether anything nested.
struct Everything : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Everything> {
    int depth = 0;
    bool object = false;
    bool nested = false;
    std::vector<Member> members;

    void value(Member::Kind kind, std::string text = {}, bool b = false) {
        if (depth == 1 && !members.empty()) {
            members.back().kind = kind;
            members.back().text_ = std::move(text);
            members.back().boolean_ = b;
        }
    }
    bool Default() {
        value(Member::other);
        return true;
    }
    bool Bool(bool b) {
        value(Member::boolean, {}, b);
        return true;
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        value(Member::text, std::string(s, n));
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (depth == 1) members.push_back(Member{Member::other, std::string(s, n), {}, false});
        return true;
    }
    bool open(bool isObject) {
        if (depth == 0) object = isObject;
        if (depth >= 1) nested = true;
        ++depth;
        return true;
    }
    bool StartObject() { return open(true); }
    bool StartArray() { return open(false); }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        --depth;
        return true;
    }
};

// The rules again, read from a whole document rather than from a stream of tokens.
std::optional<webCommand> oracle(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > 4096) return std::nullopt;
    // No zero byte is valid anywhere (a raw one in a string neither); without one, the reader's own check that
    // only white space follows the value covers the rest.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    rapidjson::MemoryStream in(bytes.data(), bytes.size());
    rapidjson::Reader reader;
    Everything all;
    if (reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(in, all).IsError() ||
        !all.object || all.nested) {
        return std::nullopt;
    }
    webCommand c;
    std::set<std::string> names;
    for (const Member& m : all.members) {
        if (!names.insert(m.name).second) return std::nullopt;
        if (m.name == "remember") {
            if (m.kind != Member::boolean) return std::nullopt;
            c.Remember = m.boolean_;
            continue;
        }
        if (m.kind != Member::text) return std::nullopt;
        if (m.name == "type") {
            c.Type = m.text_;
        } else if (m.name == "username") {
            c.Username = m.text_;
        } else if (m.name == "password") {
            c.Password = m.text_;
        } else if (m.name == "origin") {
            c.Origin = m.text_;
        } else {
            return std::nullopt;
        }
    }
    if (!names.contains("type")) return std::nullopt;
    if (plain(c.Type)) return names.size() == 1 ? std::optional(c) : std::nullopt;
    if (c.Type == "login") {
        const std::set<std::string> want = {"type", "username", "password", "remember"};
        if (names != want || utf16Units(c.Username) > 64 || utf16Units(c.Password) > 256) return std::nullopt;
        return c;
    }
    if (c.Type == "forget") {
        const std::set<std::string> want = {"type", "origin"};
        if (names != want || (c.Origin != "tarjeta" && c.Origin != "engranaje")) return std::nullopt;
        return c;
    }
    return std::nullopt;
}

std::string encode(const webCommand& c) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    w.StartObject();
    w.Key("type");
    w.String(c.Type.data(), static_cast<rapidjson::SizeType>(c.Type.size()));
    if (c.Type == "login") {
        w.Key("username");
        w.String(c.Username.data(), static_cast<rapidjson::SizeType>(c.Username.size()));
        w.Key("password");
        w.String(c.Password.data(), static_cast<rapidjson::SizeType>(c.Password.size()));
        w.Key("remember");
        w.Bool(c.Remember);
    } else if (c.Type == "forget") {
        w.Key("origin");
        w.String(c.Origin.data(), static_cast<rapidjson::SizeType>(c.Origin.size()));
    }
    w.EndObject();
    return std::string(out.GetString(), out.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<webCommand> got = launcher::parseWebCommand(bytes);
    std::optional<webCommand> want = oracle(bytes);
    if (got.has_value() != want.has_value())
        fault(got ? "accepted what the rules refuse" : "refused a valid message", bytes);
    if (!got) return 0;
    if (!same(*got, *want)) fault("fields differ from the rules' reading", bytes);

    if (!base::validUtf8(bytes)) fault("accepted bytes that are not UTF-8", bytes);
    const webCommand& c = *got;
    if (c.Type == "login") {
        if (utf16Units(c.Username) > 64 || utf16Units(c.Password) > 256) fault("a text over its limit", bytes);
    } else if (!c.Username.empty() || !c.Password.empty() || c.Remember) {
        fault("login fields on another command", bytes);
    }
    if (c.Type != "forget" && !c.Origin.empty()) fault("an origin on a command other than forget", bytes);

    std::string again = encode(c);
    std::optional<webCommand> back = launcher::parseWebCommand(again);
    if (!back || !same(*back, c)) fault("the command's own encoding does not read back the same", again);
    return 0;
}

#include "launcher/web/web_command.h"

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <array>
#include <cstring>
#include <string>

#include "base/secret.h"
#include "base/text.h"

namespace launcher {
namespace {

enum Member : unsigned { mType, mUsername, mPassword, mRemember, mOrigin, mNone };

constexpr unsigned bit(Member m) {
    return 1u << m;
}

Member memberNamed(std::string_view name) {
    if (name == "type") return mType;
    if (name == "username") return mUsername;
    if (name == "password") return mPassword;
    if (name == "remember") return mRemember;
    if (name == "origin") return mOrigin;
    return mNone;
}

// Collects the members of the one flat object a message may be. Texts are
// views into the parse buffer. Every value other than a string for a text
// member or a boolean for "remember" stops the reader at once (Default covers
// null, numbers and arrays), and so does a nested object.
struct Collector : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Collector> {
    bool open = false;
    Member pending = mNone;  // the member whose value comes next
    unsigned seen = 0;
    std::array<std::string_view, mNone> text{};
    bool remember = false;

    bool Default() { return false; }

    bool StartObject() {
        if (open) return false;
        open = true;
        return true;
    }

    bool Key(const char* s, rapidjson::SizeType n, bool) {
        Member m = memberNamed(std::string_view(s, n));
        if (m == mNone || (seen & bit(m))) return false;
        seen |= bit(m);
        pending = m;
        return true;
    }

    bool String(const char* s, rapidjson::SizeType n, bool) {
        if (pending == mNone || pending == mRemember) return false;
        text[pending] = std::string_view(s, n);
        pending = mNone;
        return true;
    }

    bool Bool(bool b) {
        if (pending != mRemember) return false;
        remember = b;
        pending = mNone;
        return true;
    }

    bool EndObject(rapidjson::SizeType) { return true; }
};

bool jsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// UTF-16 units of valid UTF-8: one per sequence, two for a four-byte one.
std::size_t utf16Units(std::string_view s) {
    std::size_t units = 0;
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80) ++units;
        if (b >= 0xF0) ++units;
    }
    return units;
}

// The reader checks the raw bytes, but writes an escaped lone low surrogate
// (\udc00) as bytes that are not UTF-8; hence the check of each text.
bool textWithin(std::string_view s, std::size_t maxUnits) {
    return base::validUtf8(s) && utf16Units(s) <= maxUnits;
}

bool plainType(std::string_view type) {
    static constexpr std::string_view kPlain[] = {"drag",   "play",   "site",   "ready",   "retry",   "close",
                                                  "folder", "change", "verify", "painted", "minimize"};
    for (std::string_view t : kPlain) {
        if (t == type) return true;
    }
    return false;
}

bool validMembers(const Collector& c) {
    if (!(c.seen & bit(mType))) return false;
    std::string_view type = c.text[mType];
    if (plainType(type)) return c.seen == bit(mType);
    if (type == "login") {
        return c.seen == (bit(mType) | bit(mUsername) | bit(mPassword) | bit(mRemember)) &&
               textWithin(c.text[mUsername], kWebUsernameMaxUnits) &&
               textWithin(c.text[mPassword], kWebPasswordMaxUnits);
    }
    if (type == "forget") {
        return c.seen == (bit(mType) | bit(mOrigin)) &&
               (c.text[mOrigin] == "tarjeta" || c.text[mOrigin] == "engranaje");
    }
    return false;
}

}  // namespace

std::optional<webCommand> parseWebCommand(std::string_view bytes) {
    std::optional<webCommand> out;  // the one return value, so it is built in place and never copied
    if (bytes.empty() || bytes.size() > kWebCommandMaxBytes) return out;

    // Parsed in place in a copy that is wiped afterwards: the reader then
    // unescapes the password into this buffer rather than into its own stack.
    // The zeros after the copy end the input; there are four because the
    // reader's UTF-8 check takes (and writes back) all three continuation
    // bytes a lead byte announces before it looks at them.
    constexpr std::size_t kEnd = 4;
    base::SecretBytes buffer(bytes.size() + kEnd);
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    std::memset(buffer.data() + bytes.size(), 0, kEnd);
    rapidjson::InsituStringStream in(reinterpret_cast<char*>(buffer.data()));
    Collector collector;
    rapidjson::Reader reader;
    // The reader stops after the object; what follows is checked on the
    // original bytes, where a zero byte is not the end of the input.
    constexpr unsigned flags =
        rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;
    if (reader.Parse<flags>(in, collector).IsError() || !collector.open) return out;
    for (std::size_t i = in.Tell(); i < bytes.size(); ++i) {
        if (!jsonSpace(bytes[i])) return out;
    }
    if (!validMembers(collector)) return out;

    out.emplace();
    out->Type.assign(collector.text[mType]);
    out->Username.assign(collector.text[mUsername]);
    out->Password.assign(collector.text[mPassword]);  // one allocation of the exact size: no reallocated copy
    out->Remember = collector.remember;
    out->Origin.assign(collector.text[mOrigin]);
    return out;
}

void receiveWebMessage(std::u16string_view json, const std::function<void(const webCommand& cmd)>& handle) {
    // Each unit is at least one byte: a longer text is refused unconverted.
    if (json.size() > kWebCommandMaxBytes) return;
    base::SecretBytes bytes = base::secretUtf8(json);
    std::optional<webCommand> cmd = parseWebCommand(bytes.view());
    bytes.wipe();
    if (!cmd) return;
    handle(*cmd);
    base::wipe(cmd->Password);
}

}  // namespace launcher

#include "launcher/web/web_command.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "tests/launcher/heap_watch.h"

namespace launcher {
namespace {

using namespace std::string_literals;

const std::string kSmile = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string login(const std::string& user, const std::string& password, const std::string& remember = "true") {
    return R"({"type":"login","username":")" + user + R"(","password":")" + password + R"(","remember":)" + remember +
           "}";
}

// {"type":"play"} widened with white space between its tokens to size bytes.
std::string paddedPlay(std::size_t size) {
    const std::string head = R"({"type":"play")";
    return head + std::string(size - head.size() - 1, ' ') + "}";
}

webCommand command(std::string type, std::string user = "", std::string password = "", bool remember = false,
                   std::string origin = "") {
    return webCommand{std::move(type), std::move(user), std::move(password), remember, std::move(origin)};
}

struct Valid {
    std::string name;
    std::string bytes;
    webCommand want;
};

void PrintTo(const Valid& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Valid> validCases() {
    std::vector<Valid> v;
    for (const char* t :
         {"drag", "play", "site", "ready", "retry", "close", "folder", "change", "verify", "painted", "minimize"}) {
        v.push_back({std::string("plain ") + t, R"({"type":")" + std::string(t) + R"("})", command(t)});
    }
    v.push_back({"login", login("ana", "s3cr3t"), command("login", "ana", "s3cr3t", true)});
    v.push_back({"login keys in any order", R"({"remember":false,"password":"p","username":"u","type":"login"})",
                 command("login", "u", "p", false)});
    v.push_back({"login empty values", login("", "", "false"), command("login", "", "", false)});
    v.push_back({"login escapes decoded", login(R"(a\"b\\c\u00e9)", R"(\ud83d\ude00\n\t\/)"),
                 command("login", "a\"b\\c\xC3\xA9", kSmile + "\n\t/", true)});
    v.push_back(
        {"user name of 64 units", login(std::string(64, 'a'), "p"), command("login", std::string(64, 'a'), "p", true)});
    v.push_back({"user name of 64 units ending in a non-BMP character", login(std::string(62, 'a') + kSmile, "p"),
                 command("login", std::string(62, 'a') + kSmile, "p", true)});
    v.push_back({"user name of 32 non-BMP characters", login(repeat(kSmile, 32), "p"),
                 command("login", repeat(kSmile, 32), "p", true)});
    v.push_back({"user name of 64 three-byte characters", login(repeat("\xE2\x82\xAC", 64), "p"),
                 command("login", repeat("\xE2\x82\xAC", 64), "p", true)});
    v.push_back({"password of 256 units", login("u", std::string(256, 'x')),
                 command("login", "u", std::string(256, 'x'), true)});
    v.push_back({"password of 256 units with non-BMP characters", login("u", std::string(254, 'x') + kSmile),
                 command("login", "u", std::string(254, 'x') + kSmile, true)});
    v.push_back({"forget from the card", R"({"type":"forget","origin":"tarjeta"})",
                 command("forget", "", "", false, "tarjeta")});
    v.push_back({"forget from the gear menu", R"({"origin":"engranaje","type":"forget"})",
                 command("forget", "", "", false, "engranaje")});
    v.push_back({"4096 bytes", paddedPlay(4096), command("play")});
    v.push_back({"white space around the object", " \t\r\n{ \"type\" : \"play\" }\r\n\t ", command("play")});
    return v;
}

class ValidCommand : public testing::TestWithParam<Valid> {};

TEST_P(ValidCommand, Parses) {
    const Valid& c = GetParam();
    auto got = parseWebCommand(c.bytes);
    ASSERT_TRUE(got.has_value()) << c.bytes;
    EXPECT_EQ(got->Type, c.want.Type);
    EXPECT_EQ(got->Username, c.want.Username);
    EXPECT_EQ(got->Password, c.want.Password);
    EXPECT_EQ(got->Remember, c.want.Remember);
    EXPECT_EQ(got->Origin, c.want.Origin);
}

std::string caseName(const std::string& name) {
    std::string out;
    for (char ch : name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, ValidCommand, testing::ValuesIn(validCases()),
                         [](const auto& info) { return caseName(info.param.name); });

struct Invalid {
    std::string name;
    std::string bytes;
};

void PrintTo(const Invalid& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Invalid> invalidCases() {
    return {
        {"empty", ""},
        {"only white space", "   "},
        {"4097 bytes", paddedPlay(4097)},
        {"type twice", R"({"type":"play","type":"play"})"},
        {"type twice differing", R"({"type":"login","type":"play"})"},
        {"user name twice", R"({"type":"login","username":"a","username":"a","password":"p","remember":true})"},
        {"login with origin", R"({"type":"login","username":"a","password":"p","remember":true,"origin":"tarjeta"})"},
        {"login without remember", R"({"type":"login","username":"a","password":"p"})"},
        {"login without password", R"({"type":"login","username":"a","remember":true})"},
        {"login without user name", R"({"type":"login","password":"p","remember":false})"},
        {"forget from the menu", R"({"type":"forget","origin":"menu"})"},
        {"forget with an empty origin", R"({"type":"forget","origin":""})"},
        {"forget with an origin in capitals", R"({"type":"forget","origin":"Tarjeta"})"},
        {"forget without origin", R"({"type":"forget"})"},
        {"forget with a user name", R"({"type":"forget","origin":"tarjeta","username":"a"})"},
        {"plain type with remember", R"({"type":"play","remember":false})"},
        {"plain type with origin", R"({"type":"close","origin":"tarjeta"})"},
        {"plain type with empty password", R"({"type":"retry","password":""})"},
        {"trailing text", R"({"type":"play"}x)"},
        {"trailing object", R"({"type":"play"}{})"},
        {"trailing number after space", R"({"type":"play"} 1)"},
        {"trailing zero byte", "{\"type\":\"play\"}\0"s},
        {"zero byte inside", "{\"type\":\"pl\0ay\"}"s},
        {"user name of 65 units", login(std::string(65, 'a'), "p")},
        {"user name of 65 units ending in a non-BMP character", login(std::string(63, 'a') + kSmile, "p")},
        {"user name of 33 non-BMP characters", login(repeat(kSmile, 33), "p")},
        {"user name of 65 units escaped", login(repeat(R"(\u0061)", 65), "p")},
        {"password of 257 units", login("u", std::string(257, 'x'))},
        {"password of 257 units with a non-BMP character", login("u", std::string(255, 'x') + kSmile)},
        {"null type", R"({"type":null})"},
        {"null user name", R"({"type":"login","username":null,"password":"p","remember":true})"},
        {"null remember", R"({"type":"login","username":"u","password":"p","remember":null})"},
        {"null origin", R"({"type":"forget","origin":null})"},
        {"number type", R"({"type":1})"},
        {"array type", R"({"type":["play"]})"},
        {"object type", R"({"type":{"type":"play"}})"},
        {"text remember", R"({"type":"login","username":"u","password":"p","remember":"true"})"},
        {"number remember", R"({"type":"login","username":"u","password":"p","remember":1})"},
        {"boolean user name", R"({"type":"login","username":true,"password":"p","remember":true})"},
        {"number password", R"({"type":"login","username":"u","password":1234,"remember":true})"},
        {"boolean origin", R"({"type":"forget","origin":false})"},
        {"unknown key", R"({"type":"play","extra":"x"})"},
        {"key in capitals", R"({"Type":"play"})"},
        {"unknown type", R"({"type":"jump"})"},
        {"type in capitals", R"({"type":"PLAY"})"},
        {"empty type", R"({"type":""})"},
        {"no type", R"({})"},
        {"origin without type", R"({"origin":"tarjeta"})"},
        {"array", R"([{"type":"play"}])"},
        {"text", R"("play")"},
        {"null", "null"},
        {"boolean", "true"},
        {"number", "1"},
        {"unclosed object", R"({"type":"play")"},
        {"trailing comma", R"({"type":"play",})"},
        {"single quotes", R"({'type':'play'})"},
        {"comment", R"(/**/{"type":"play"})"},
        {"byte order mark", "\xEF\xBB\xBF{\"type\":\"play\"}"},
        {"four-byte lead ending the input", "{\"\xF3"},
        {"four-byte lead ending a text", "{\"type\":\"\xF3\"}"},
        {"invalid UTF-8 in a user name", login("\xFF", "p")},
        {"overlong UTF-8 in a password", login("u", "\xC0\xAF")},
        {"encoded surrogate in a password", login("u", "\xED\xA0\x80")},
        {"escaped lone low surrogate", login(R"(\udc00)", "p")},
        {"escaped lone high surrogate", login("u", R"(\ud800)")},
        {"raw control character", login("u",
                                        "a\x01"
                                        "b")},
        {"invalid escape", login("u", R"(\x41)")},
    };
}

class InvalidCommand : public testing::TestWithParam<Invalid> {};

TEST_P(InvalidCommand, IsRefused) {
    const Invalid& c = GetParam();
    EXPECT_FALSE(parseWebCommand(c.bytes).has_value()) << c.bytes;
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidCommand, testing::ValuesIn(invalidCases()),
                         [](const auto& info) { return caseName(info.param.name); });

// The parse works on a copy: the caller's bytes, which it wipes itself, stay as they were.
TEST(WebCommand, LeavesTheInputUntouched) {
    const std::string message = login(R"(a\u00e9)", R"(p\"w)");
    std::string bytes = message;
    auto got = parseWebCommand(bytes);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Password, "p\"w");
    EXPECT_EQ(bytes, message);
}

std::u16string utf16(const std::string& utf8) {
    return *base::utf8ToUtf16(utf8);
}

// A message as the web runtime hands it to the host: UTF-16.
struct Received {
    std::string name;
    std::u16string json;
    std::optional<webCommand> want;  // nullopt: nothing reaches the window
};

void PrintTo(const Received& c, std::ostream* os) {
    *os << c.name;
}

// A login whose user name and password take 64 and 256 euro signs (three
// bytes, one unit each), padded with spaces to units units.
std::u16string euroLogin(std::size_t units) {
    std::string bytes = login(repeat("\xE2\x82\xAC", 64), repeat("\xE2\x82\xAC", 256), "false");
    std::u16string json = utf16(bytes);
    json.insert(1, units - json.size(), u' ');
    return json;
}

std::vector<Received> receivedCases() {
    const std::string euros64 = repeat("\xE2\x82\xAC", 64), euros256 = repeat("\xE2\x82\xAC", 256);
    return {
        {"plain", u"{\"type\":\"play\"}", command("play")},
        {"login with non-ASCII texts", utf16(login("a\xC3\xB1\xC3\xA1", "\xE2\x82\xAC" + kSmile, "false")),
         command("login", "a\xC3\xB1\xC3\xA1", "\xE2\x82\xAC" + kSmile, false)},
        {"unpaired high surrogate read as U+FFFD",
         u"{\"type\":\"login\",\"username\":\"u\",\"password\":\"\xD83D!\",\"remember\":true}",
         command("login", "u", "\xEF\xBF\xBD!", true)},
        {"unpaired low surrogate read as U+FFFD",
         u"{\"type\":\"login\",\"username\":\"\xDE00\",\"password\":\"p\",\"remember\":true}",
         command("login", "\xEF\xBF\xBD", "p", true)},
        {"4096 units", utf16(paddedPlay(4096)), command("play")},
        {"4097 units", utf16(paddedPlay(4097)), std::nullopt},
        // The byte limit holds after the conversion: 4096 units may be more bytes.
        {"4096 bytes from 3456 units", euroLogin(4096 - 640), command("login", euros64, euros256, false)},
        {"4097 bytes from 3457 units", euroLogin(4097 - 640), std::nullopt},
        {"4096 units that make 4736 bytes", euroLogin(4096), std::nullopt},
        {"trailing text", u"{\"type\":\"play\"}x", std::nullopt},
        {"empty", u"", std::nullopt},
    };
}

class ReceivedMessage : public testing::TestWithParam<Received> {};

TEST_P(ReceivedMessage, ReachesTheWindowOnlyWhenValid) {
    const Received& c = GetParam();
    std::vector<webCommand> handed;
    receiveWebMessage(c.json, [&](const webCommand& cmd) { handed.push_back(cmd); });
    if (!c.want) {
        EXPECT_TRUE(handed.empty());
        return;
    }
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].Type, c.want->Type);
    EXPECT_EQ(handed[0].Username, c.want->Username);
    EXPECT_EQ(handed[0].Password, c.want->Password);
    EXPECT_EQ(handed[0].Remember, c.want->Remember);
    EXPECT_EQ(handed[0].Origin, c.want->Origin);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceivedMessage, testing::ValuesIn(receivedCases()),
                         [](const auto& info) { return caseName(info.param.name); });

// A login goes from the runtime's UTF-16 text to the command the window sees
// without any block going back to the heap with the password in it, in UTF-8
// or in UTF-16. A non-ASCII password makes more UTF-8 bytes than the message
// has units: a buffer sized by units would grow and leave the old one behind.
TEST(WebMessageSecrets, FreesNoBlockHoldingThePassword) {
    struct Case {
        const char* name;
        std::string password;
    };
    const Case cases[] = {{"ASCII", "Contrasena-Muy-Secreta-913"},
                          {"non-ASCII", "Contrase\u00f1a-\u00f1and\u00fa-\u20ac-" + kSmile + "-913"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string password16 = utf16(c.password);
        const std::u16string json = utf16(login("jugador", c.password));
        std::vector<std::string> needles = {
            c.password, std::string(reinterpret_cast<const char*>(password16.data()), password16.size() * 2)};
        bool handedOver = false;
        {
            testsupport::FreedBlockScan scan(needles);
            receiveWebMessage(json, [&](const webCommand& cmd) { handedOver = cmd.Password == c.password; });
            EXPECT_GT(scan.freed(), 0u);  // the scan saw the gate's own buffers go
            EXPECT_EQ(scan.holding(), 0u) << "of " << scan.freed() << " freed blocks";
        }
        EXPECT_TRUE(handedOver);

        // The scan does see a copy freed as it was.
        testsupport::FreedBlockScan control(needles);
        { std::string copy = c.password + std::string(32, '-'); }
        EXPECT_EQ(control.holding(), 1u);
    }
}

}  // namespace
}  // namespace launcher

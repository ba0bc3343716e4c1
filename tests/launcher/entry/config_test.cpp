#include "launcher/entry/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/shared_errors.h"
#include "base/text.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

const std::string kPin(64, 'a');
const std::string kAccount = "[orvel]\nmode=account\nservice_url=https://cuentas.example:8443\n";

struct Case {
    const char* name;
    std::string file;
    std::string want;  // error text; empty for success
};

void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        config cfg;
        base::Error err = parseConfig(c.file, cfg);
        EXPECT_EQ(err.text(), c.want) << c.name << ": " << base::quote(c.file);
    }
}

TEST(Config, EmptyFileGivesDefaults) {
    config c;
    ASSERT_FALSE(parseConfig("", c));
    EXPECT_EQ(c.IP, "127.0.0.1");
    EXPECT_EQ(c.Sesskey, "5273");
    EXPECT_EQ(c.MAC, "0");
    EXPECT_EQ(c.Mode, "");
    EXPECT_EQ(c.ServiceURL, "");
    EXPECT_EQ(c.Trust, "");
}

TEST(Config, FullAccountFileFillsEveryField) {
    config c;
    std::string file =
        "\xEF\xBB\xBF; comentario\r\n# otro\r\n[ORVEL]\r\n  Server_IP = 10.0.0.5 \r\nmode=account\r\n"
        "service_url=https://cuentas.example:8443\r\nspki_sha256=" +
        std::string(64, 'A') + "\r\ntrust=spki\r\nlegacy_spki_sha256=" + kPin + "\r\n[orvel]\r\n";
    ASSERT_FALSE(parseConfig(file, c));
    EXPECT_EQ(c.IP, "10.0.0.5");
    EXPECT_EQ(c.Mode, "account");
    EXPECT_EQ(c.Sesskey, "");  // cleared in the grant and account modes
    EXPECT_EQ(c.MAC, "0");
    EXPECT_EQ(c.ServiceURL, "https://cuentas.example:8443");
    EXPECT_EQ(c.SPKI, std::string(64, 'A'));
    EXPECT_EQ(c.Trust, "spki");
    EXPECT_EQ(c.LegacySPKI, kPin);
}

TEST(Config, ValuesKeepCaseAndInnerMarks) {
    config c;
    ASSERT_FALSE(parseConfig("[orvel]\nsesskey=42\nmac=9223372036854775807\n", c));
    EXPECT_EQ(c.Sesskey, "42");
    EXPECT_EQ(c.MAC, "9223372036854775807");
    base::Error err = parseConfig("[orvel]\nmode=\"fixture\"\n", c);
    EXPECT_EQ(err.text(), "mode exige fixture, grant o account");  // quotes are part of the value
}

TEST(Config, Grammar) {
    const char* dup = "linea o clave duplicada en orvel.ini";
    const char* section = "seccion desconocida en orvel.ini";
    runCases({
        {"setting before header", "server_ip=10.0.0.1\n[orvel]\n", dup},
        {"line without =", "[orvel]\nserver_ip\n", dup},
        {"key repeated in other case", "[orvel]\nserver_ip=10.0.0.2\nServer_IP=10.0.0.1\n", dup},
        {"key repeated across headers", "[orvel]\nmac=0\n[Orvel]\nmac=0\n", dup},
        {"header in capitals", "[ORVEL]\nserver_ip=127.0.0.1\n", ""},
        {"blank inside brackets", "[ orvel ]\n", section},
        {"empty brackets", "[]\n", section},
        {"other section", "[juego]\n", section},
        {"header with comment", "[orvel] ; principal\nmode=fixture\n", dup},
        {"unknown key", "[orvel]\nServidor=1\n", "clave desconocida \"servidor\""},
        {"unknown key escaped", "[orvel]\nx\"y=1\n", "clave desconocida \"x\\\"y\""},
        {"empty key", "[orvel]\n=1\n", "clave desconocida \"\""},
        {"comment lines and blanks", "\n  ; x\n#y\n\t\n[orvel]\n", ""},
        {"semicolon inside value", "[orvel]\nsesskey=12;3\n", "sesskey exige entero 1..2147483647"},
        {"last line without newline", "[orvel]\nsesskey=7", ""},
        {"bom", "\xEF\xBB\xBF[orvel]\nsesskey=7\n", ""},
        {"bom only once", "\xEF\xBB\xBF\xEF\xBB\xBF[orvel]\n", dup},
        {"crlf", "[orvel]\r\nmode=grant\r\n", ""},
        {"value split at first =", "[orvel]\nmode==grant\n", "mode exige fixture, grant o account"},
    });
}

TEST(Config, LineLengthLimit) {
    // 65,536 bytes with the line feed is the most one line may hold.
    std::string pad = "[orvel]\n;" + std::string(65534, 'x') + "\n";
    config c;
    EXPECT_FALSE(parseConfig(pad, c));
    std::string over = "[orvel]\n;" + std::string(65535, 'x') + "\n";
    base::Error err = parseConfig(over, c);
    EXPECT_TRUE(err.is(errConfigLineTooLong));
    EXPECT_EQ(err.text(), "token too long");
    std::string lastOver = "[orvel]\n;" + std::string(65535, 'x');
    EXPECT_TRUE(parseConfig(lastOver, c).is(errConfigLineTooLong));
}

TEST(Config, Ipv4) {
    struct IpCase {
        const char* text;
        bool ok;
    };
    const IpCase cases[] = {
        {"127.0.0.1", true},         {"10.0.0.5", true},   {"192.168.1.254", true},    {"1.2.3.4", true},
        {"223.255.255.255", true},   {"240.0.0.1", true},  {"10.0.0.5:16101", false},  {"010.0.0.5", false},
        {"0.0.0.0", false},          {"224.1.1.1", false}, {"239.255.255.255", false}, {"255.255.255.255", false},
        {"256.1.1.1", false},        {"1.2.3", false},     {"1.2.3.4.5", false},       {"::1", false},
        {"::ffff:127.0.0.1", false}, {" 1.2.3.4", false},  {"1.2.3.4%eth0", false},    {"", false},
        {"1..2.3", false},           {"+1.2.3.4", false},  {"0.0.0.1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv4(c.text), c.ok) << c.text;
}

TEST(Config, Validation) {
    const char* badIP = "server_ip exige IPv4 literal canonica, sin puerto";
    const char* grantRule = "mode=grant exige SIN sesskey y mac=0";
    const char* sessRule = "sesskey exige entero 1..2147483647";
    const char* macRule = "mac exige entero 0..9223372036854775807";
    const char* tlsRule = "servicio TLS exige mode=account";
    runCases({
        {"port in address", "[orvel]\nserver_ip=10.0.0.5:16101\n", badIP},
        {"leading zero", "[orvel]\nserver_ip=010.0.0.5\n", badIP},
        {"unspecified", "[orvel]\nserver_ip=0.0.0.0\n", badIP},
        {"multicast", "[orvel]\nserver_ip=224.1.1.1\n", badIP},
        {"loopback", "[orvel]\nserver_ip=127.0.0.1\n", ""},
        {"empty address", "[orvel]\nserver_ip=\n", badIP},
        {"mode case", "[orvel]\nmode=Account\n", "mode exige fixture, grant o account"},
        {"address checked before mode", "[orvel]\nmode=x\nserver_ip=1.2.3\n", badIP},
        {"grant with sesskey", "[orvel]\nmode=grant\nsesskey=5\n", grantRule},
        {"grant with empty sesskey", "[orvel]\nmode=grant\nsesskey=\n", grantRule},
        {"grant with mac 00", "[orvel]\nmode=grant\nmac=00\n", grantRule},
        {"grant with mac 1", "[orvel]\nmode=grant\nmac=1\n", grantRule},
        {"grant plain", "[orvel]\nmode=grant\nmac=0\n", ""},
        {"account with sesskey", kAccount + "spki_sha256=" + kPin + "\nsesskey=1\n", grantRule},
        {"sesskey 0", "[orvel]\nsesskey=0\n", sessRule},
        {"sesskey +5", "[orvel]\nsesskey=+5\n", sessRule},
        {"sesskey too big", "[orvel]\nsesskey=2147483648\n", sessRule},
        {"sesskey 007", "[orvel]\nsesskey=007\n", sessRule},
        {"sesskey empty", "[orvel]\nmode=fixture\nsesskey=\n", sessRule},
        {"sesskey max", "[orvel]\nsesskey=2147483647\n", ""},
        {"mac -1", "[orvel]\nmac=-1\n", macRule},
        {"mac too big", "[orvel]\nmac=9223372036854775808\n", macRule},
        {"mac huge", "[orvel]\nmac=99999999999999999999999\n", macRule},
        {"mac 01", "[orvel]\nmac=01\n", macRule},
        {"trust outside account", "[orvel]\ntrust=\n", tlsRule},
        {"url outside account", "[orvel]\nmode=grant\nservice_url=https://x\n", tlsRule},
        {"pin outside account", "[orvel]\nspki_sha256=" + kPin + "\n", tlsRule},
        {"legacy pin outside account", "[orvel]\nlegacy_spki_sha256=\n", tlsRule},
    });
}

TEST(Config, ServiceSettings) {
    const char* urlRule =
        "mode=account exige service_url=https://host[:puerto] y spki_sha256 hexadecimal de 64 caracteres";
    const char* pinRule = "certificado del servicio: pin SPKI incorrecto; contacta al administrador";
    auto account = [](std::string url, std::string rest) {
        return "[orvel]\nmode=account\nservice_url=" + url + "\n" + rest;
    };
    const std::string pin = "spki_sha256=" + kPin + "\n";
    runCases({
        {"host and port", account("https://cuentas.example:8443", pin), ""},
        {"host only", account("https://cuentas.example", pin), ""},
        {"ipv6 host", account("https://[::1]:8443", pin), ""},
        {"trailing slash", account("https://cuentas.example/", pin), urlRule},
        {"path", account("https://cuentas.example/v1", pin), urlRule},
        {"bare query", account("https://cuentas.example?", pin), urlRule},
        {"fragment", account("https://cuentas.example#x", pin), urlRule},
        {"user info", account("https://yo@cuentas.example", pin), urlRule},
        {"http", account("http://cuentas.example", pin), urlRule},
        {"opaque", account("https:cuentas.example", pin), urlRule},
        {"empty host", account("https://:8443", pin), urlRule},
        {"empty url", account("", pin), urlRule},
        {"bad port", account("https://cuentas.example:84x3", pin), urlRule},
        {"space in host", account("https://cuentas example", pin), urlRule},
        {"no pin", account("https://cuentas.example", ""), pinRule},
        {"short pin", account("https://x", "spki_sha256=" + std::string(62, 'a') + "\n"), pinRule},
        {"pin not hex", account("https://x", "spki_sha256=" + std::string(63, 'a') + "g\n"), pinRule},
        {"trust upper", account("https://x", pin + "trust=PKI\n"), "trust exige pki o spki"},
        {"trust other", account("https://x", pin + "trust=none\n"), "trust exige pki o spki"},
        {"pki with pin", account("https://x", pin + "trust=pki\n"), "trust=pki no admite spki_sha256"},
        {"pki without pin", account("https://x", "trust=pki\n"), ""},
        {"pki with empty pin line", account("https://x", "trust=pki\nspki_sha256=\n"), ""},
        {"legacy pin bad", account("https://x", pin + "legacy_spki_sha256=abc\n"), pinRule},
        {"legacy pin good", account("https://x", pin + "legacy_spki_sha256=" + std::string(64, 'F') + "\n"), ""},
        {"url checked before trust", account("https://x/", "trust=none\n"), urlRule},
    });
}

TEST(Config, PinErrorIsTheSharedValue) {
    config c;
    base::Error err = parseConfig("[orvel]\nmode=account\nservice_url=https://x\n", c);
    EXPECT_TRUE(err.is(base::errPinMismatch));
    c = config{};
    c.ServiceURL = "https://x";
    c.SPKI = kPin;
    EXPECT_FALSE(validateService(c));
    c.LegacySPKI = "zz";
    EXPECT_TRUE(validateService(c).is(base::errPinMismatch));
}

TEST(Config, RecordFilledAsFarAsParsed) {
    config c;
    base::Error err = parseConfig("[orvel]\nserver_ip=10.1.1.1\nmode=grant\nbogus=1\nmac=5\n", c);
    EXPECT_EQ(err.text(), "clave desconocida \"bogus\"");
    EXPECT_EQ(c.IP, "10.1.1.1");
    EXPECT_EQ(c.Mode, "grant");
    EXPECT_EQ(c.MAC, "0");
}

// orvel.ini is read whole up to 1 MiB; a longer file is refused rather
// than cut, and a missing one is an error of its own.
TEST(Config, SettingsFileRead) {
    testsupport::TempDir dir{"vuro-config-read"};
    const std::string limit(1 << 20, 'x');
    struct {
        const char* name;
        std::optional<std::string> file;
        bool ok;
    } cases[] = {
        {"account settings", kAccount, true},       {"empty", std::string(), true},   {"exactly 1 MiB", limit, true},
        {"1 MiB and one byte", limit + "x", false}, {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir.path() / "orvel.ini");
        if (c.file) dir.put("orvel.ini", *c.file);
        base::Result<std::string> got = readSettingsFile(dir.path());
        ASSERT_EQ(got.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(*got == *c.file) << c.name;
        } else if (c.file) {
            EXPECT_TRUE(got.error().is(base::errInvalid)) << c.name << ": " << got.error().text();
        }
    }
}

}  // namespace
}  // namespace launcher

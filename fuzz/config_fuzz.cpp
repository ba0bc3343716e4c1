// Arbitrary bytes as orvel.ini through parseConfig and its validation. Accepted settings must keep every rule the
// launcher relies on afterwards, and written out again as a plain file they must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "launcher/entry/config.h"

namespace {

using launcher::config;

[[noreturn]] void fault(const char* what, std::string_view file) {
    std::fprintf(stderr, "config fuzz: %s\nfile: %.*s\n", what, static_cast<int>(file.size()), file.data());
    std::abort();
}

bool same(const config& a, const config& b) {
    return a.IP == b.IP && a.Sesskey == b.Sesskey && a.MAC == b.MAC && a.Mode == b.Mode &&
           a.ServiceURL == b.ServiceURL && a.SPKI == b.SPKI && a.Trust == b.Trust && a.LegacySPKI == b.LegacySPKI;
}

bool canonical(std::string_view s, std::uint64_t max) {
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v <= max;
}

// A value as the file holds it: no line end inside, no white space around.
bool plainValue(std::string_view v) {
    return v.find('\n') == std::string_view::npos && base::trimSpace(v) == v;
}

std::string write(const config& c) {
    std::string f = "[orvel]\nserver_ip=" + c.IP + "\nmac=" + c.MAC + "\n";
    const bool byService = c.Mode == "grant" || c.Mode == "account";
    if (!byService) f += "sesskey=" + c.Sesskey + "\n";
    auto line = [&](const char* key, const std::string& value) {
        if (!value.empty()) f += std::string(key) + "=" + value + "\n";
    };
    line("mode", c.Mode);
    line("service_url", c.ServiceURL);
    line("spki_sha256", c.SPKI);
    line("trust", c.Trust);
    line("legacy_spki_sha256", c.LegacySPKI);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view file(reinterpret_cast<const char*>(data), size);
    config c;
    base::Error err = launcher::parseConfig(file, c);
    config twice;
    base::Error again = launcher::parseConfig(file, twice);
    if (static_cast<bool>(err) != static_cast<bool>(again) || (err && err.text() != again.text())) {
        fault("two readings of one file differ", file);
    }
    if (err) return 0;

    if (!launcher::ipv4(c.IP)) fault("accepted a server address that is not IPv4", file);
    for (const std::string* v : {&c.IP, &c.Sesskey, &c.MAC, &c.Mode, &c.ServiceURL, &c.SPKI, &c.Trust, &c.LegacySPKI}) {
        if (!plainValue(*v)) fault("a value with a line end or white space around it", file);
    }
    if (!c.Mode.empty() && c.Mode != "fixture" && c.Mode != "grant" && c.Mode != "account") fault("unknown mode", file);
    const bool byService = c.Mode == "grant" || c.Mode == "account";
    if (byService && (!c.Sesskey.empty() || c.MAC != "0")) fault("a service mode with a session key or mac", file);
    if (!byService && (!canonical(c.Sesskey, 2147483647) || c.Sesskey == "0"))
        fault("a session key out of range", file);
    if (!canonical(c.MAC, 9223372036854775807ULL)) fault("a mac out of range", file);
    if (c.Mode == "account") {
        if (launcher::validateService(c)) fault("account settings that their own check refuses", file);
    } else if (!c.ServiceURL.empty() || !c.SPKI.empty() || !c.Trust.empty() || !c.LegacySPKI.empty()) {
        fault("service settings outside the account mode", file);
    }

    const std::string written = write(c);
    config back;
    if (launcher::parseConfig(written, back)) fault("the settings written out are refused", written);
    if (!same(back, c)) fault("the settings written out read back differently", written);
    return 0;
}

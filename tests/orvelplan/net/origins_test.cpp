#include "orvelplan/net/origins.h"

#include <gtest/gtest.h>

#include "base/shared_errors.h"
#include "base/text.h"

namespace orvelplan {
namespace {

TEST(Origins, AcceptedEntriesAreStoredWithTheirHostAsWritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://origen.example", "https://origen.example"},
        {"https://origen.example:8443", "https://origen.example:8443"},
        {"https://origen.example:443", "https://origen.example:443"},
        {"HTTPS://origen.example", "https://origen.example"},
        {"HtTpS://Origen.Example:8443", "https://Origen.Example:8443"},
        {"https://127.0.0.2:8443", "https://127.0.0.2:8443"},
        {"https://[::1]:8443", "https://[::1]:8443"},
    };
    for (const auto& [entry, stored] : cases) {
        std::vector<std::string> list{entry};
        auto set = parseOrigins(list);
        ASSERT_TRUE(set) << base::quote(entry) << ": " << set.error().text();
        EXPECT_EQ(*set, OriginSet{stored}) << base::quote(entry);
    }
}

TEST(Origins, EntriesThatAreMoreThanAnOriginAreRefused) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"trailing slash", "https://origen.example/"},
        {"path", "https://origen.example/juego"},
        {"empty query", "https://origen.example?"},
        {"query", "https://origen.example?a=1"},
        {"empty fragment", "https://origen.example#"},
        {"fragment", "https://origen.example#x"},
        {"user information", "https://usuario@origen.example"},
        {"empty user information", "https://@origen.example"},
        {"http", "http://origen.example"},
        {"other scheme", "ftp://origen.example"},
        {"scheme lookalike", "https+x://origen.example"},
        {"empty host", "https://"},
        {"port without host", "https://:8443"},
        {"no authority", "https:origen.example"},
        {"single slash", "https:/origen.example"},
        {"empty port", "https://origen.example:"},
        {"no scheme", "origen.example"},
        {"empty entry", ""},
        {"space", "https://origen.example "},
    };
    for (const auto& [name, entry] : cases) {
        std::vector<std::string> list{"https://bueno.example", entry};
        auto set = parseOrigins(list);
        ASSERT_FALSE(set) << name << ": " << base::quote(entry) << " accepted";
        EXPECT_TRUE(set.error().is(base::errUpdateRejected)) << name << ": " << set.error().text();
    }
}

TEST(Origins, ListsKeepEveryEntry) {
    std::vector<std::string> list{"https://a.example", "https://b.example:8443", "https://a.example"};
    auto set = parseOrigins(list);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, (OriginSet{"https://a.example", "https://b.example:8443"}));

    auto none = parseOrigins(std::vector<std::string>{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(Origins, DownloadURLsMatchExactly) {
    std::vector<std::string> list{"https://origen.example", "https://otro.example:8443", "https://puerto.example:443"};
    auto set = parseOrigins(list);
    ASSERT_TRUE(set);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://origen.example/quorin/a.dat", true},
        {"https://origen.example", true},
        {"https://origen.example/", true},
        {"HTTPS://origen.example/x", true},
        {"https://origen.example/a/../../b%2F", true},
        {"https://origen.example:443/x", false},  // configured without a port
        {"https://otro.example:8443/x", true},
        {"https://otro.example/x", false},
        {"https://otro.example:443/x", false},
        {"https://puerto.example:443/x", true},
        {"https://puerto.example/x", false},  // configured with :443
        {"https://ORIGEN.example/x", false},
        {"https://origen.example./x", false},
        {"https://origen.example.evil/x", false},
        {"https://evil.example/https://origen.example/x", false},
        {"http://origen.example/x", false},
        {"https://origen.example/x?", false},
        {"https://origen.example/x?a=1", false},
        {"https://origen.example/x#", false},
        {"https://origen.example/x#a", false},
        {"https://usuario@origen.example/x", false},
        {"https://@origen.example/x", false},
        {"https://origen.example\\@evil.example/x", false},
        {"https://origen.example/a b", false},
        {"https:origen.example/x", false},
        {"https:///x", false},
        {"", false},
    };
    for (const auto& [url, want] : cases) {
        EXPECT_EQ(origin(*set, url), want) << base::quote(url);
    }
    EXPECT_FALSE(origin(OriginSet{}, "https://origen.example/x"));
}

}  // namespace
}  // namespace orvelplan

// The launcher's check of the compiled-in web site address, over the same
// cases as the configuration's rule (site_url_setting_test.cmake).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/entry/build_settings.h"

namespace launcher {
namespace {

TEST(SiteURL, AcceptedAndRefusedForms) {
    const std::vector<std::string> accepted = {
        "https://vuro.example",
        "https://vuro.example/",
        "https://www.vuro.example:8443/sitio/noticias?origen=lanzador&v=15#inicio",
        "https://vuro.example/a%20b/(x)!$*,=:@~",
        "https://vuro.example/a;b?c;d",
        "https://vuro.example?solo=consulta",
        "https://127.0.0.1:65535/",
        "https://vuro.example/ruta/con@arroba",
    };
    const std::vector<std::string> refused = {
        "http://vuro.example/",
        "HTTPS://vuro.example/",
        "ftp://vuro.example/",
        "vuro.example",
        "https://",
        "https:///ruta",
        "https://ana@vuro.example/",
        "https://ana:clave@vuro.example/",
        "https://@vuro.example/",
        "https://vuro.example:/",
        "https://vuro.example:0/",
        "https://vuro.example:65536/",
        "https://vuro.example:080/",
        "https://vuro .example/",
        "https://vuro.example/a b",
        "https://vuro.example/%zz",
        "https://vuro.example/%4",
        "https://vuro.example/\xc3\xb1",
        "https://[::1]/",
        "https://vuro.example/<x>",
        "https://vuro.example/#a#b",
        "https://vuro.example/\t",
        "https://vuro.example/\"x\"",
        "https://vuro.example/a\\b",
        std::string("https://vuro.example/\0x", 23),
    };
    for (const std::string& url : accepted) {
        base::Error err = checkSiteURL(url);
        EXPECT_FALSE(err) << url << ": " << err.text();
    }
    for (const std::string& url : refused) EXPECT_TRUE(checkSiteURL(url)) << url;
}

TEST(SiteURL, EmptyIsNoAddress) {
    EXPECT_TRUE(checkSiteURL("").sameAs(errSiteUnset));
    EXPECT_FALSE(checkSiteURL("https://x").sameAs(errSiteUnset));
}

}  // namespace
}  // namespace launcher

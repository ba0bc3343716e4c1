// The rule for the web site address the page's "Sitio web" opens.
#include "launcher/entry/build_settings.h"
#include "orvelplan/net/url.h"

namespace launcher {

const base::Error errSiteUnset = base::Error::make("sitio sin direccion en esta compilacion");

base::Error checkSiteURL(std::string_view address) {
    if (address.empty()) return errSiteUnset;
    auto url = orvelplan::parseURL(address);
    if (!url) return base::Error::make("direccion del sitio rechazada: url invalida");
    // The scheme as written: the shell gets these very bytes.
    if (!address.starts_with("https://")) return base::Error::make("direccion del sitio rechazada: no es https");
    if (url->hasUserInfo) return base::Error::make("direccion del sitio rechazada: informacion de usuario");
    if (url->host.empty() || url->host.front() == '[') {
        return base::Error::make("direccion del sitio rechazada: sin nombre de servidor");
    }
    return {};
}

}  // namespace launcher

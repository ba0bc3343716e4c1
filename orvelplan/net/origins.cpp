#include "orvelplan/net/origins.h"

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/net/url.h"

namespace orvelplan {

base::Result<OriginSet> parseOrigins(std::span<const std::string> entries) {
    OriginSet out;
    for (const std::string& entry : entries) {
        auto u = parseURL(entry);
        if (!u) return base::fail(base::errorf("%w: origen %s", base::errUpdateRejected, base::quote(entry)));
        if (u->scheme != "https" || !u->hasAuthority || u->host.empty() || u->hasUserInfo || !u->path.empty() ||
            u->hasQuery || u->hasFragment) {
            return base::fail(base::errorf("%w: origen %s", base::errUpdateRejected, base::quote(entry)));
        }
        out.insert("https://" + u->hostPort());
    }
    return out;
}

bool origin(const OriginSet& origins, std::string_view url) {
    auto u = parseURL(url);
    if (!u) return false;
    if (u->scheme != "https" || !u->hasAuthority || u->host.empty() || u->hasUserInfo || u->hasQuery ||
        u->hasFragment) {
        return false;
    }
    return origins.contains("https://" + u->hostPort());
}

}  // namespace orvelplan

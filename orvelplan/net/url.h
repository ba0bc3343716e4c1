// A small, strict URL parser for the engine's origin and catalog checks.
//
// It accepts absolute URLs in the grammar of RFC 3986 and nothing looser: no
// white space, control or non-ASCII bytes, no backslashes, no character that
// would need percent-encoding, and every "%" followed by two hex digits. It
// normalises nothing except the scheme's letter case, so the parts below are
// exactly the text that was written; a decision taken on them is a decision
// on the bytes that later reach the network.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvelplan {

struct URL {
    std::string scheme;  // lower case
    // "scheme:rest" without "//": the rest (before any query or fragment).
    // Such a URL has no authority, so its host is empty.
    std::string opaque;
    bool hasAuthority = false;  // "//" after the scheme
    bool hasUserInfo = false;   // an "@" in the authority, even with nothing before it
    std::string userInfo;
    // A name of letters, digits, "-", "." and "_", or an IPv6 literal in
    // brackets; as written (letter case kept). Empty when absent.
    std::string host;
    std::string port;       // decimal digits as written (1 to 65535, no leading zero); empty when absent
    std::string path;       // escaped, as written
    bool hasQuery = false;  // true even for a bare "?"
    std::string query;
    bool hasFragment = false;  // true even for a bare "#"
    std::string fragment;

    // host, plus ":" and the port when one was written.
    [[nodiscard]] std::string hostPort() const;
    // The URL as text again: the text parsed, with the scheme in lower case.
    [[nodiscard]] std::string str() const;
};

// Refusals wrap base::errUpdateRejected: every caller is an engine check.
[[nodiscard]] base::Result<URL> parseURL(std::string_view text);

}  // namespace orvelplan

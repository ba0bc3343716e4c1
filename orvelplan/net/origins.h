// The origins downloads may come from: "https://" followed by a host exactly
// as the build configured it, with its port when one was written. Matching is
// by exact text, so "host" and "host:443" are two different origins.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvelplan {

using OriginSet = std::set<std::string, std::less<>>;

// Each entry must be an https URL (scheme in any letter case) with a host and
// nothing else: no user information, no path (not even "/"), no query (not
// even "?") and no fragment. The first entry that breaks a rule refuses the
// whole list with base::errUpdateRejected.
[[nodiscard]] base::Result<OriginSet> parseOrigins(std::span<const std::string> entries);

// Whether a download URL lies on one of the origins: it must parse, be https,
// carry no user information, query (not even "?") or fragment; its path is free.
[[nodiscard]] bool origin(const OriginSet& origins, std::string_view url);

}  // namespace orvelplan

// The signing side of the signed envelopes, shared by the administrators'
// tool and the tests: what the origin publishes, made from a payload and the
// release key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "orvelplan/catalog/crypto.h"

namespace orvelplan {

// Signing domains. Each kind of signed document has its own tag, NUL byte
// included, so a signature made for one kind never verifies as another.
inline constexpr std::string_view kCatalogTag{"orvel-catalog1\0", 15};
inline constexpr std::string_view kReleaseHeadTag{"orvel-release-head1\0", 20};
inline constexpr std::string_view kPackIndexTag{"orvel-pindex1\0", 14};
inline constexpr std::string_view kPatchMapTag{"orvel-patches1\0", 15};

// {"key_id":…,"payload_b64":…,"signature_b64":…} over tag + payload.
base::Result<std::string> makeEnvelope(std::string_view tag, std::string_view payload, const SigningKey& key);

}  // namespace orvelplan

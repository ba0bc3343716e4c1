#include "orvelplan/catalog/publish.h"

#include "base/encoding.h"

namespace orvelplan {

base::Result<std::string> makeEnvelope(std::string_view tag, std::string_view payload, const SigningKey& key) {
    std::string message;
    message.reserve(tag.size() + payload.size());
    message.append(tag);
    message.append(payload);
    auto sig = key.sign(bytesOf(message));
    if (!sig) return base::fail(sig.error());
    // Every value is hex or base64: nothing to escape.
    return "{\"key_id\":\"" + keyID(key.publicKey()) + "\",\"payload_b64\":\"" + base::base64Encode(payload) +
           "\",\"signature_b64\":\"" + base::base64Encode(*sig) + "\"}";
}

}  // namespace orvelplan

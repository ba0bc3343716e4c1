// The account service client: enrolling this device, exchanging its device
// key for a start grant, and the health probe, over HTTPS with either a
// pinned server key ("spki") or the system's trusted roots ("pki").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "launcher/account/account_pin.h"
#include "launcher/entry/config.h"

namespace orvelplan {
class HTTPClient;
}

namespace launcher {

// The device key's version prefix, shared with the account service.
inline constexpr std::string_view deviceKeyPrefix = "VR1_";

// The device key's form: deviceKeyPrefix, 1-10 decimal digits without a
// leading zero, "_", 64 lower-case hex digits.
[[nodiscard]] bool deviceKeyValid(std::string_view key);

extern const base::Error errAccountKeyInvalid;     // "clave de cuenta invalida; usar --forget-account ..."
extern const base::Error errAccountAnswerInvalid;  // "respuesta de cuentas invalida"
// Why a request failed; the callers only ever see them wrapped in
// base::errServiceUnavailable (is() still finds them).
// (and the pin check's errCertValidity, errCertName, errCertNoServerAuth,
// declared in account_pin.h)
extern const base::Error errAccountRedirect;        // "redirect rechazado"
extern const base::Error errAccountHeaderTooLarge;  // the answer's head passed its limit
extern const base::Error errAccountTimeout;         // the handshake or the whole request ran out of time

// The client's limits. Production code always uses the defaults; tests
// shorten the time-outs and add their own root.
struct accountClientOptions {
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(4);
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(8);  // the whole request, body included
    std::chrono::milliseconds healthTimeout = std::chrono::seconds(3);
    std::size_t maxResponseHeaderBytes = 8192;
    // TESTS ONLY: a PEM file of the only roots trusted in the "pki" mode.
    // Empty in every production path: the system's trusted roots.
    std::string testCAFile;
};

// One answer: the status and at most the requested number of body bytes.
struct accountAnswer {
    long status = 0;
    base::SecretBytes buffer;  // the body in its first `length` bytes, then one spare byte
    std::size_t length = 0;
    // A body that did not arrive whole (over the limit, cut off, timed out);
    // empty when the whole body was read. Never set for a status other than
    // 200, whose body is not read at all.
    base::Error bodyError;

    std::string_view body() const { return buffer.view().substr(0, length); }
};

// The HTTP client for one call: no proxy, a new connection for every request
// (closed before send returns), TLS 1.2 or later, redirects refused, and the
// trust mode of the settings. Build it with accountClient.
class accountHTTP {
public:
    // One request to ServiceURL + path. Fails (with the pin error, a
    // certificate error, errAccountRedirect, a time-out, the context's
    // cause, ...) when no answer head arrived; otherwise returns the answer
    // with at most bodyLimit body bytes.
    [[nodiscard]] base::Result<accountAnswer> send(const base::Context& ctx, std::string_view method,
                                                   std::string_view path, std::span<const std::uint8_t> body,
                                                   std::size_t bodyLimit) const;

    // The service's host without port or brackets, as checked against the
    // certificate in the "spki" mode.
    const std::string& host() const { return host_; }

private:
    friend base::Result<accountHTTP> accountClient(const config& c, const accountClientOptions& opt);
    accountHTTP() = default;

    std::string baseURL_;
    std::string host_;
    // Holds the trust mode, the limits and (in the "spki" mode) the pin check.
    std::shared_ptr<orvelplan::HTTPClient> http_;
};

// Builds the client for the settings (which the caller has validated).
[[nodiscard]] base::Result<accountHTTP> accountClient(const config& c, const accountClientOptions& opt = {});

// One POST to ServiceURL + path with a JSON body (members in the given
// order). enroll: the answer is {"device_key"} and the result the key;
// otherwise {"grant","expires_in"} and the result the grant.
struct accountField {
    std::string_view name = {};
    std::string_view text = {};  // used unless isNumber
    long long number = 0;
    bool isNumber = false;
};
[[nodiscard]] base::Result<base::SecretBytes> accountRequest(const base::Context& ctx, std::string_view path,
                                                             std::span<const accountField> body, bool enroll,
                                                             const config& c);

// The grant call for a device key.
[[nodiscard]] base::Result<base::SecretBytes> fetchGrantContext(const base::Context& ctx,
                                                                std::span<const std::uint8_t> deviceKey,
                                                                const config& c);

// Gets a grant and calls fn with the game's command line ("<grant> 0 orvel:<IP>")
// and its log form ("<grant> 0 orvel:<IP>" with the placeholder); returns fn's result.
// The line is fn's to zero as soon as the game has it (the game may run for
// hours before fn returns); it is zeroed again when fn returns.
using grantCommandFn = std::function<base::Error(std::span<std::uint8_t> commandLine, std::string_view logForm)>;
[[nodiscard]] base::Error withAccountGrantContext(const base::Context& ctx, std::span<const std::uint8_t> deviceKey,
                                                  const grantCommandFn& fn, const config& c);

// The health probe: true only for status 200 and a JSON object whose "ok" is true.
[[nodiscard]] bool serviceOnline(const base::Context& ctx, const config& c);

// The same four with the client's limits given (the ones above use the
// defaults). Separate names, not overloads, so the ones above can still be
// passed as plain functions.
[[nodiscard]] base::Result<base::SecretBytes> accountRequestWith(const base::Context& ctx, std::string_view path,
                                                                 std::span<const accountField> body, bool enroll,
                                                                 const config& c, const accountClientOptions& opt);
[[nodiscard]] base::Result<base::SecretBytes> fetchGrantContextWith(const base::Context& ctx,
                                                                    std::span<const std::uint8_t> deviceKey,
                                                                    const config& c, const accountClientOptions& opt);
[[nodiscard]] base::Error withAccountGrantContextWith(const base::Context& ctx, std::span<const std::uint8_t> deviceKey,
                                                      const grantCommandFn& fn, const config& c,
                                                      const accountClientOptions& opt);
[[nodiscard]] bool serviceOnlineWith(const base::Context& ctx, const config& c, const accountClientOptions& opt);

#ifdef VURO_FUZZING
// Fuzzing builds only (scripts/fuzz.sh defines VURO_FUZZING; no other build
// has these): what accountRequest and serviceOnline make of an answer with
// this status and body, as if it had come over the network.
[[nodiscard]] base::Result<base::SecretBytes> fuzzAccountAnswer(long status, std::string_view body, bool enroll);
[[nodiscard]] bool fuzzHealthAnswer(long status, std::string_view body);
#endif

}  // namespace launcher

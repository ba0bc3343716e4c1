// The one HTTPS client of the program: everything that talks to libcurl is
// behind HTTPClient. The update engine (UpdateHTTP) and the launcher's
// account client are both built on it and differ only in their options.
//
// Every request goes out directly (never through a proxy, whatever the
// environment says), over HTTP/1.1 and TLS 1.2 or later, with the path sent
// exactly as written and no content decoding. The response is pushed to a
// BodySink: first the final response's status and headers, then the body in
// chunks; a sink that refuses either ends the transfer at once and Do returns
// the sink's error unchanged, so a body is bounded by the sink that holds it.
//
// What Do returns, the first that applies:
// - the certificate check's refusal, unchanged;
// - success: the final response's status and headers and the body's length;
// - the cause of the request's context when it ended (the transfer stops
//   within a few tens of milliseconds of the context ending);
// - one of the client's own limits running out;
// - the sink's error, unchanged, when the sink stopped the transfer, or a
//   response head the client refused (a redirect, a malformed or too large
//   head);
// - any other failure.
// Everything but the sink's, the check's and the context's errors is put in
// the client's own words (FailureWords; by default the errTransport family).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// OpenSSL's certificate (X509), declared here so that this header does not
// pull OpenSSL (and its clashes with the Windows headers) into its users.
struct x509_st;

namespace orvelplan {

struct URL;

extern const base::Error errTransport;               // the request failed on the way
extern const base::Error errTransportTimeout;        // ...because a time-out ran out (is errTransport)
extern const base::Error errResponseHeaderTooLarge;  // ...because the header was too large (is errTransport)

struct Header {
    std::string name;   // as received
    std::string value;  // without surrounding blanks
};

struct Request {
    std::string method = "GET";  // "GET" or "HEAD" (and "POST" where the client allows it)
    std::string url;
    std::vector<Header> headers;  // names and values without line breaks
    // POST only: sent straight from the caller's buffer (not copied), which
    // must stay alive until Do returns.
    std::span<const std::uint8_t> body;
    base::Context context = base::Context::background();
    // Limits the whole request (connection, head and body) more tightly than
    // the client's own whole-request time-out. Running out is a transport
    // failure (errTransportTimeout), unlike a deadline on the context, which
    // comes back as the context's cause.
    std::optional<std::chrono::milliseconds> timeout;
};

// One line of a response head as curl hands it over, without its line end.
[[nodiscard]] std::string_view headLine(std::string_view raw);
// The status of a status line "HTTP/<version> <3 digits>[ <reason>]"; none
// for anything else.
[[nodiscard]] std::optional<int> statusLineCode(std::string_view line);
// A request header the client will send: a token for a name (visible ASCII,
// no colon) and a value without line breaks or NUL bytes.
[[nodiscard]] bool requestHeaderValid(const Header& h);

struct Response {
    long status = 0;
    std::vector<Header> headers;
    std::uint64_t bodyBytes = 0;  // bytes handed to the sink

    // The first header of that name (letter case ignored), or nullptr.
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

class BodySink {
public:
    virtual ~BodySink() = default;
    // Once, when the final response's head is complete (never for a redirect).
    // An error stops the transfer before any of the body is read.
    [[nodiscard]] virtual base::Error head(const Response& resp) = 0;
    // Each piece of the body in order. An error stops the transfer.
    [[nodiscard]] virtual base::Error body(std::span<const std::uint8_t> chunk) = 0;
};

// What went wrong, for a client to put into its own words. The clients'
// callers recognise failures by their error values and texts, and those
// differ between the clients, so the layer decides what happened and the
// client says it.
struct Failure {
    enum class Kind {
        start,            // curl could not be initialised; detail: curl's words
        noMemory,         // a curl handle or list could not be made
        configure,        // curl refused an option; detail: curl's words
        attach,           // the request could not be started; detail: curl's words
        drive,            // driving the transfer failed; detail: curl's words
        method,           // a method the client does not send; detail: the method
        requestHeader,    // a request header that is not requestHeaderValid
        statusLine,       // not a status line where one belongs
        headerLine,       // a header line without a name (strictHeaderLines only)
        bodyBeforeHead,   // body bytes before the response head was complete
        headerTooLarge,   // number: the limit in bytes
        noHead,           // the transfer ended without a response head
        redirect,         // a redirect not followed; number: the status; detail: the target when there was one
        tooManyRequests,  // following would pass the rule's limit; number: the limit
        timeout,          // one of the client's own limits; detail: which; number: the limit in ms
        curlTimeout,      // curl's whole-request or connect time-out; detail: curl's words
        network,          // any other failure on the way; detail: curl's words
    };
    Kind kind = Kind::network;
    std::string detail = {};
    long long number = 0;
    // The final response's head had been handed to the sink: the failure cut
    // its body short.
    bool headDone = false;
};
using FailureWords = std::function<base::Error(const Failure&)>;

// The update engine's words: errors that are errTransport (with
// errTransportTimeout or errResponseHeaderTooLarge where they apply); a
// redirect not followed is also base::errUpdateRejected.
[[nodiscard]] base::Error transportWords(const Failure& f);

// Called during the handshake of every new connection with the server's own
// certificate, before any byte of a request is sent. An error refuses the
// server: the handshake fails and Do returns that error unchanged.
struct CertificateCheck {
    std::function<base::Error(x509_st* leaf)> check;
    // true: the check is the whole verification (a pinned key): the chain
    // and the name are not verified otherwise and no root store is loaded.
    // false: the check runs once the chain has been verified, and the name
    // is verified after it as usual.
    bool replacesVerification = false;
};

// Which redirects are followed. The default refuses every redirect (any 3xx
// status) at its status line: its head and body are not read and its target
// is never contacted.
struct RedirectPolicy {
    // Asked about every redirect target (a relative Location already made
    // absolute) before anything is sent to it; false refuses the redirect.
    // Empty: every redirect refused.
    std::function<bool(const URL& target)> allow;
    // Requests in all, the first one included. A redirect that would need
    // one more is refused (Failure::Kind::tooManyRequests).
    int maxRequests = 1;
};
// Only 301, 302, 303, 307 and 308 with a Location are followed, and only for
// GET and HEAD, which keep their method: a POST's body is never sent again to
// another place. A followed redirect's body is not read and its connection
// is closed. The caller's headers go along to every target the rule allows,
// and the whole-request time-out covers all the requests together.

struct HTTPClientOptions {
    // The deadlines; a limit that is not set does not apply.
    // TCP connection, counted from the start of the request (name lookup included).
    std::optional<std::chrono::milliseconds> connectTimeout;
    // TLS handshake, counted from the moment the TCP connection stands.
    std::optional<std::chrono::milliseconds> handshakeTimeout;
    // No byte received for this long fails the request; a slow but moving
    // transfer goes on.
    std::optional<std::chrono::milliseconds> idleTimeout;
    // From sending the request to the end of the response head.
    std::optional<std::chrono::milliseconds> responseHeaderTimeout;
    // The whole request, body (and any redirect followed) included. Not set:
    // only a request's own timeout bounds it as a whole, and a large download
    // is bounded by the idle limit alone, so a slow but moving one completes.
    std::optional<std::chrono::milliseconds> requestTimeout = std::chrono::minutes(30);
    // Status line, header lines and the blank line, of every response in the
    // transfer (informational ones included).
    std::size_t maxResponseHeaderBytes = 8192;
    // true: a header line that is not "name: value" fails the request.
    // false: such a line is skipped.
    bool strictHeaderLines = true;
    // Connections kept open for reuse per host and port. 0: a new connection
    // for every request, closed when it ends, with no TLS session resumed.
    std::size_t maxIdlePerHost = 0;
    // PEM file of the only roots to trust. Empty (always, outside tests):
    // the system's trusted roots (on Windows those of the certificate store).
    std::string caFile;
    // TESTS ONLY: curl's CURLOPT_CONNECT_TO entries
    // ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"), so that names without a
    // port reach servers on loopback ports. Empty in every production path.
    std::vector<std::string> testConnectTo;
    // Runs on every new connection's handshake; while one is set, no TLS
    // session is resumed, so none skips it.
    std::optional<CertificateCheck> certificateCheck;
    RedirectPolicy redirects;
    FailureWords words = transportWords;
};

// TESTS ONLY: called for every block libcurl frees, with a copy of its bytes
// as curl left them and the block itself once zeroed. Requests carry passwords and device keys and answers carry
// grants; curl copies both into buffers of its own, so every block it frees
// is zeroed first. Null clears the observer. Not thread-safe against requests
// in flight: set it while no request runs.
using FreedBlockObserver =
    std::function<void(std::span<const std::uint8_t> asLeft, std::span<const std::uint8_t> afterWipe)>;
void observeFreedCurlBlocksForTests(FreedBlockObserver observer);

class HTTPClient {
public:
    // Fails (in the client's words) only when curl cannot be initialised.
    [[nodiscard]] static base::Result<std::shared_ptr<HTTPClient>> make(HTTPClientOptions options);

    // One request: GET, HEAD or POST to an https URL. Safe to call from
    // several threads at once.
    [[nodiscard]] base::Result<Response> Do(const Request& req, BodySink& sink);

    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    struct Impl;

private:
    explicit HTTPClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvelplan

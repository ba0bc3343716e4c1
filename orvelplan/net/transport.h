// The engine's HTTP transport. The engine never talks to the network except
// through an HTTPDoer, so tests put a fake in its place and the production
// client (UpdateHTTP) keeps every network setting in one place.
//
// Do is push-style: the doer drives the transfer and hands the response to a
// BodySink as it arrives, first the status and headers, then the body in
// chunks. A sink decides early and cheaply: refusing the head (a status other
// than 200) ends the request without reading the body, and refusing a chunk
// (a body over its limit) ends it at once; either way the connection is
// dropped, and Do returns the sink's own error unchanged so the caller
// recognises it. Large downloads therefore stream to their destination
// without being held in memory, and a pull-style reader with its own
// threads or buffers is not needed.
//
// What Do returns:
// - success: the final response's status and headers and the body's length;
// - the sink's error, unchanged, when the sink stopped the transfer;
// - the cause of the request's context when it ended (base::errCanceled, a
//   given cause, or base::errDeadlineExceeded): the transfer stops within a
//   few tens of milliseconds of the context ending;
// - for a redirect (any 3xx status): an error that is base::errUpdateRejected
//   and errTransport; the body is not read and the target is never contacted;
// - any other failure (connection, TLS, time-out, malformed response, a
//   response header over the limit): an error that is errTransport, with
//   errTransportTimeout or errResponseHeaderTooLarge where that applies.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "orvelplan/net/http_client.h"

namespace orvelplan {

// Header, Request, Response, BodySink, headLine, statusLineCode and the
// errTransport family come from the HTTP client layer (http_client.h).

class HTTPDoer {
public:
    virtual ~HTTPDoer() = default;
    // Safe to call from several threads at once.
    [[nodiscard]] virtual base::Result<Response> Do(const Request& req, BodySink& sink) = 0;
};

struct HTTPOptions {
    // TCP connection, counted from the start of the request (name lookup included).
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
    // TLS handshake, counted from the moment the TCP connection stands.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(5);
    // No byte received for this long fails the request; a slow but moving
    // transfer goes on.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    // From sending the request to the end of the response head.
    std::chrono::milliseconds responseHeaderTimeout = std::chrono::seconds(30);
    // The whole request, body included. Not set by default: a pack or a
    // staged file of gigabytes over a slow link takes as long as it takes while
    // it moves (idleTimeout ends it when it stalls); small documents (catalogs,
    // heads, the pack index) carry their own short limit per request.
    std::optional<std::chrono::milliseconds> requestTimeout;
    // Status line, header lines and the blank line, of every response in the
    // transfer (informational ones included).
    std::size_t maxResponseHeaderBytes = 8192;
    // Connections kept open for reuse per host and port.
    std::size_t maxIdlePerHost = 8;
    // PEM file of the only roots to trust. Empty (always, outside tests):
    // the system's trusted roots.
    std::string caFile;
};

// The update client: GET and HEAD only, https only, never through a proxy
// (whatever the environment says), TLS 1.2 or later with the server's
// certificate and name verified, HTTP/1.1, redirects refused, paths sent
// exactly as written, and no content decoding, so bodies arrive byte for
// byte as published. Built on HTTPClient, with connections kept for reuse.
[[nodiscard]] base::Result<std::shared_ptr<HTTPDoer>> UpdateHTTP(const HTTPOptions& options = {});

}  // namespace orvelplan

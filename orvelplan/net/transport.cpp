#include "orvelplan/net/transport.h"

#include "base/format.h"
#include "orvelplan/net/url.h"

namespace orvelplan {
namespace {

// The engine's rules on top of the shared client: only GET and HEAD, and
// only to an https URL the engine's own parser accepts, checked before any
// connection is made.
class UpdateClient final : public HTTPDoer {
public:
    explicit UpdateClient(std::shared_ptr<HTTPClient> http) : http_(std::move(http)) {}

    base::Result<Response> Do(const Request& req, BodySink& sink) override {
        if (req.context.done()) return base::fail(req.context.cause());
        if (req.method != "GET" && req.method != "HEAD") {
            return base::fail(transportWords(Failure{.kind = Failure::Kind::method, .detail = req.method}));
        }
        for (const Header& h : req.headers) {
            if (!requestHeaderValid(h)) return base::fail(transportWords(Failure{.kind = Failure::Kind::requestHeader}));
        }
        auto u = parseURL(req.url);
        if (!u) return base::fail(base::errorf("%w: %w", errTransport, u.error()));
        if (u->scheme != "https" || u->host.empty()) {
            return base::fail(base::errorf("%w: solo https con host", errTransport));
        }
        return http_->Do(req, sink);
    }

private:
    std::shared_ptr<HTTPClient> http_;
};

}  // namespace

base::Result<std::shared_ptr<HTTPDoer>> UpdateHTTP(const HTTPOptions& options) {
    HTTPClientOptions o;
    o.connectTimeout = options.connectTimeout;
    o.handshakeTimeout = options.handshakeTimeout;
    o.idleTimeout = options.idleTimeout;
    o.responseHeaderTimeout = options.responseHeaderTimeout;
    o.requestTimeout = options.requestTimeout;
    o.maxResponseHeaderBytes = options.maxResponseHeaderBytes;
    o.maxIdlePerHost = options.maxIdlePerHost;
    o.caFile = options.caFile;
    o.words = transportWords;
    auto http = HTTPClient::make(std::move(o));
    if (!http) return base::fail(http.error());
    return std::make_shared<UpdateClient>(std::move(*http));
}

}  // namespace orvelplan

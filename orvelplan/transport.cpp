#include "orvelplan/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/url.h"

namespace orvelplan {

const base::Error errTransport = base::Error::make("fallo de red");
const base::Error errTransportTimeout = base::Error::wrapping("fallo de red: tiempo agotado", errTransport);
const base::Error errResponseHeaderTooLarge =
    base::Error::wrapping("fallo de red: cabecera de respuesta demasiado grande", errTransport);

const std::string* Response::header(std::string_view name) const {
    std::string want = base::asciiLower(name);
    for (const Header& h : headers) {
        if (base::asciiLower(h.name) == want) return &h.value;
    }
    return nullptr;
}

std::string_view headLine(std::string_view raw) {
    if (raw.ends_with("\r\n")) return raw.substr(0, raw.size() - 2);
    if (raw.ends_with("\n")) return raw.substr(0, raw.size() - 1);
    return raw;
}

std::optional<int> statusLineCode(std::string_view line) {
    // "HTTP/1.1 200 OK": the version, a space, three digits, then a space or the end.
    const auto sp = line.find(' ');
    if (!line.starts_with("HTTP/") || sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
    const std::string_view digits = line.substr(sp + 1, 3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (line.size() > sp + 4 && line[sp + 4] != ' ') return std::nullopt;
    return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a running transfer looks at its context and its own deadlines
// when the network is quiet.
constexpr int kSliceMs = 25;

base::Error curlGlobalInit() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (code != CURLE_OK) return base::errorf("%w: curl_global_init: %s", errTransport, curl_easy_strerror(code));
    return {};
}

// One connection's worth of curl state. The multi handle owns the connection
// cache, so a lane put back into the pool keeps its open connection for the
// next request to the same host. A lane is used by one request at a time.
// curl's shared connection cache (CURL_LOCK_DATA_CONNECT) is documented as
// unsafe across concurrent threads, hence lanes instead.
class Lane {
public:
    static base::Result<std::unique_ptr<Lane>> make() {
        auto lane = std::make_unique<Lane>();
        lane->easy_.reset(curl_easy_init());
        lane->multi_.reset(curl_multi_init());
        if (!lane->easy_ || !lane->multi_) return base::fail(base::errorf("%w: curl sin memoria", errTransport));
        // One cached connection per lane: the pool decides how many are kept.
        curl_multi_setopt(lane->multi_.get(), CURLMOPT_MAXCONNECTS, 1L);
        return lane;
    }
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() { detach(); }

    CURL* easy() const { return easy_.get(); }
    CURLM* multi() const { return multi_.get(); }
    CURLMcode attach() {
        CURLMcode mc = curl_multi_add_handle(multi_.get(), easy_.get());
        attached_ = mc == CURLM_OK;
        return mc;
    }
    void detach() {
        if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
        attached_ = false;
    }

private:
    struct EasyFree {
        void operator()(CURL* e) const { curl_easy_cleanup(e); }
    };
    struct MultiFree {
        void operator()(CURLM* m) const { curl_multi_cleanup(m); }
    };
    // Declared so that the multi handle (and its connections) goes first.
    std::unique_ptr<CURL, EasyFree> easy_;
    std::unique_ptr<CURLM, MultiFree> multi_;
    bool attached_ = false;
};

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A header name is a token: visible ASCII without separators we could trip on.
bool headerNameOK(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f && c != ':'; });
}
bool headerValueOK(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The state of one request, seen by curl's callbacks on the calling thread.
struct Transfer {
    BodySink* sink = nullptr;
    const HTTPOptions* opt = nullptr;
    Response resp;
    std::size_t headerBytes = 0;
    bool inHead = false;  // a status line was read and its blank line not yet
    bool headDone = false;
    long status = 0;
    std::vector<Header> lines;
    base::Error stop;  // why a callback ended the transfer
    Clock::time_point lastActivity;
    // When the TLS handshake of a new connection began, that is when its TCP
    // connection stood. curl's own connect time is only known once the
    // handshake is over, too late to limit the two phases apart.
    std::optional<Clock::time_point> handshakeStart;

    static CURLcode onTLSStart(CURL*, void*, void* p) {
        static_cast<Transfer*>(p)->handshakeStart = Clock::now();
        return CURLE_OK;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
        return static_cast<Transfer*>(p)->header(std::string_view(data, size * n));
    }
    static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
        return static_cast<Transfer*>(p)->body(std::span(reinterpret_cast<const std::uint8_t*>(data), size * n));
    }

    std::size_t refuse(base::Error why) {
        stop = std::move(why);
        return CURL_WRITEFUNC_ERROR;
    }

    std::size_t header(std::string_view raw) {
        lastActivity = Clock::now();
        headerBytes += raw.size();
        if (headerBytes > opt->maxResponseHeaderBytes) {
            return refuse(base::errorf("%w (mas de %d bytes)", errResponseHeaderTooLarge, opt->maxResponseHeaderBytes));
        }
        if (headDone) return raw.size();  // trailers: only counted
        const std::string_view line = headLine(raw);
        if (!inHead) {
            auto code = statusLineCode(line);
            if (!code) return refuse(base::errorf("%w: linea de estado invalida", errTransport));
            status = *code;
            inHead = true;
            lines.clear();
            if (status >= 300 && status < 400) {
                std::string text =
                    base::format("%s: redireccion %d no seguida", base::errUpdateRejected.text(), status);
                return refuse(base::Error::wrapping(std::move(text), {base::errUpdateRejected, errTransport}));
            }
            return raw.size();
        }
        if (line.empty()) {
            inHead = false;
            if (status < 200) return raw.size();  // informational: the real head follows
            headDone = true;
            resp.status = status;
            resp.headers = std::move(lines);
            base::Error err = sink->head(resp);
            lastActivity = Clock::now();
            if (err) return refuse(std::move(err));
            return raw.size();
        }
        if (line.front() == ' ' || line.front() == '\t') {
            // An obsolete folded line continues the previous value.
            if (lines.empty()) return refuse(base::errorf("%w: cabecera invalida", errTransport));
            lines.back().value.push_back(' ');
            lines.back().value.append(base::trimSpace(line));
            return raw.size();
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return refuse(base::errorf("%w: cabecera invalida", errTransport));
        }
        lines.push_back(
            Header{std::string(line.substr(0, colon)), std::string(base::trimSpace(line.substr(colon + 1)))});
        return raw.size();
    }

    std::size_t body(std::span<const std::uint8_t> chunk) {
        lastActivity = Clock::now();
        if (!headDone) return refuse(base::errorf("%w: cuerpo antes de la cabecera", errTransport));
        if (chunk.empty()) return 0;
        base::Error err = sink->body(chunk);
        // Time spent in the sink is ours, not the network's.
        lastActivity = Clock::now();
        if (err) return refuse(std::move(err));
        resp.bodyBytes += chunk.size();
        return chunk.size();
    }
};

base::Error timedOut(std::string_view what, milliseconds limit) {
    return base::errorf("%w: %s (%d ms)", errTransportTimeout, what, static_cast<long long>(limit.count()));
}

class CurlHTTP final : public HTTPDoer {
public:
    explicit CurlHTTP(HTTPOptions opt) : opt_(std::move(opt)) {}

    base::Result<Response> Do(const Request& req, BodySink& sink) override;

private:
    std::unique_ptr<Lane> take(const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        auto lane = std::move(it->second.back());
        it->second.pop_back();
        return lane;
    }
    // Returns the lane when the host already has enough idle connections, so
    // the caller closes it outside the lock.
    std::unique_ptr<Lane> putBack(const std::string& key, std::unique_ptr<Lane> lane) {
        std::lock_guard lock(mu_);
        auto& list = idle_[key];
        if (list.size() >= opt_.maxIdlePerHost) return lane;
        list.push_back(std::move(lane));
        return nullptr;
    }

    base::Error configure(CURL* e, const Request& req, Transfer& t, curl_slist* headers, char* errbuf) const;
    base::Error watchdog(CURL* e, Transfer& t, Clock::time_point start, Clock::time_point now) const;

    HTTPOptions opt_;
    std::mutex mu_;
    std::map<std::string, std::vector<std::unique_ptr<Lane>>> idle_;
};

base::Error CurlHTTP::configure(CURL* e, const Request& req, Transfer& t, curl_slist* headers, char* errbuf) const {
    curl_easy_reset(e);
    CURLcode bad = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
        CURLcode c = curl_easy_setopt(e, o, v);
        if (c != CURLE_OK && bad == CURLE_OK) bad = c;
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_NOSIGNAL, 1L);
    // Always direct: an empty proxy and "no proxy for any host" both make
    // curl ignore the proxy variables of the environment.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opt_.caFile.empty()) {
        set(CURLOPT_CAINFO, opt_.caFile.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else {
#ifdef _WIN32
        // The roots of the Windows certificate store; elsewhere curl's
        // default bundle is the system's.
        set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    }
    // curl's connect time-out spans TCP and TLS together; each phase's own
    // limit is enforced by the watchdog.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((opt_.connectTimeout + opt_.handshakeTimeout).count()));
    milliseconds whole = opt_.requestTimeout;
    if (req.timeout) whole = std::min(whole, *req.timeout);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(whole.count(), 1)));
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTLSStart);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HTTPHEADER, headers);
    if (req.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (bad != CURLE_OK) return base::errorf("%w: configuracion: %s", errTransport, curl_easy_strerror(bad));
    return {};
}

base::Error CurlHTTP::watchdog(CURL* e, Transfer& t, Clock::time_point start, Clock::time_point now) const {
    curl_off_t sent = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sent);
    if (sent == 0) {
        if (!t.handshakeStart) {
            if (now - start > opt_.connectTimeout) return timedOut("conexion", opt_.connectTimeout);
        } else if (now - *t.handshakeStart > opt_.handshakeTimeout) {
            return timedOut("negociacion TLS", opt_.handshakeTimeout);
        }
    } else {
        // Sending the request counts as activity, like any write.
        auto sentAt = start + std::chrono::microseconds(sent);
        t.lastActivity = std::max(t.lastActivity, std::chrono::time_point_cast<Clock::duration>(sentAt));
        if (!t.headDone && now - sentAt > opt_.responseHeaderTimeout) {
            return timedOut("cabecera de respuesta", opt_.responseHeaderTimeout);
        }
    }
    if (now - t.lastActivity > opt_.idleTimeout) return timedOut("conexion sin actividad", opt_.idleTimeout);
    return {};
}

base::Result<Response> CurlHTTP::Do(const Request& req, BodySink& sink) {
    if (req.context.done()) return base::fail(req.context.cause());
    if (req.method != "GET" && req.method != "HEAD") {
        return base::fail(base::errorf("%w: metodo %s no admitido", errTransport, base::quote(req.method)));
    }
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const Header& h : req.headers) {
        if (!headerNameOK(h.name) || !headerValueOK(h.value)) {
            return base::fail(base::errorf("%w: cabecera de peticion invalida", errTransport));
        }
        std::string line = h.name + ": " + h.value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return base::fail(base::errorf("%w: curl sin memoria", errTransport));
        if (!headers) headers.reset(next);  // later appends keep the same head
    }
    auto u = parseURL(req.url);
    if (!u) return base::fail(base::errorf("%w: %w", errTransport, u.error()));
    if (u->scheme != "https" || u->host.empty()) {
        return base::fail(base::errorf("%w: solo https con host", errTransport));
    }
    const std::string key = base::asciiLower(u->hostPort());

    // Declared before the lane, which points at them until it is reset.
    Transfer t;
    t.sink = &sink;
    t.opt = &opt_;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<Lane> lane = take(key);
    if (!lane) {
        auto made = Lane::make();
        if (!made) return base::fail(made.error());
        lane = std::move(*made);
    }
    if (auto err = configure(lane->easy(), req, t, headers.get(), errbuf)) return base::fail(err);

    auto start = Clock::now();
    t.lastActivity = start;
    if (CURLMcode mc = lane->attach(); mc != CURLM_OK) {
        return base::fail(base::errorf("%w: %s", errTransport, curl_multi_strerror(mc)));
    }
    base::Error abort;
    bool finished = false;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(lane->multi(), &running);
        if (mc != CURLM_OK) {
            abort = base::errorf("%w: %s", errTransport, curl_multi_strerror(mc));
            break;
        }
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(lane->multi(), &queued)) {
            if (m->msg == CURLMSG_DONE) {
                finished = true;
                result = m->data.result;
            }
        }
        if (finished || t.stop) break;
        if (req.context.done()) {
            abort = req.context.cause();
            break;
        }
        if (auto err = watchdog(lane->easy(), t, start, Clock::now())) {
            abort = err;
            break;
        }
        mc = curl_multi_poll(lane->multi(), nullptr, 0, kSliceMs, nullptr);
        if (mc != CURLM_OK) {
            abort = base::errorf("%w: %s", errTransport, curl_multi_strerror(mc));
            break;
        }
    }
    lane->detach();
    // Nothing of this call (buffers, headers, sink) may stay reachable from a
    // lane that outlives it.
    curl_easy_reset(lane->easy());

    if (finished && result == CURLE_OK && !t.stop && !abort) {
        if (!t.headDone) return base::fail(base::errorf("%w: respuesta sin cabecera", errTransport));
        // Only a cleanly finished exchange leaves a connection worth keeping.
        std::unique_ptr<Lane> surplus = putBack(key, std::move(lane));
        return std::move(t.resp);
    }
    // Any other ending drops the lane and its connection.
    if (req.context.done()) return base::fail(req.context.cause());
    if (abort) return base::fail(abort);
    if (t.stop) return base::fail(t.stop);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) return base::fail(base::errorf("%w: %s", errTransportTimeout, detail));
    return base::fail(base::errorf("%w: %s", errTransport, detail));
}

}  // namespace

base::Result<std::shared_ptr<HTTPDoer>> UpdateHTTP(const HTTPOptions& options) {
    if (auto err = curlGlobalInit()) return base::fail(err);
    return std::make_shared<CurlHTTP>(options);
}

}  // namespace orvelplan

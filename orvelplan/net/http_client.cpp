#include "orvelplan/net/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/secret.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/net/url.h"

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

bool requestHeaderValid(const Header& h) {
    // A name is a token: visible ASCII without separators we could trip on.
    const bool nameOK = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
        return c > ' ' && c < 0x7f && c != ':';
    });
    return nameOK && h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

base::Error transportWords(const Failure& f) {
    using K = Failure::Kind;
    switch (f.kind) {
        case K::start: return base::errorf("%w: curl_global_init: %s", errTransport, f.detail);
        case K::noMemory: return base::errorf("%w: curl sin memoria", errTransport);
        case K::configure: return base::errorf("%w: configuracion: %s", errTransport, f.detail);
        case K::attach:
        case K::drive: return base::errorf("%w: %s", errTransport, f.detail);
        case K::method: return base::errorf("%w: metodo %s no admitido", errTransport, base::quote(f.detail));
        case K::requestHeader: return base::errorf("%w: cabecera de peticion invalida", errTransport);
        case K::statusLine: return base::errorf("%w: linea de estado invalida", errTransport);
        case K::headerLine: return base::errorf("%w: cabecera invalida", errTransport);
        case K::bodyBeforeHead: return base::errorf("%w: cuerpo antes de la cabecera", errTransport);
        case K::headerTooLarge: return base::errorf("%w (mas de %d bytes)", errResponseHeaderTooLarge, f.number);
        case K::noHead: return base::errorf("%w: respuesta sin cabecera", errTransport);
        case K::redirect: {
            std::string text =
                f.detail.empty()
                    ? base::format("%s: redireccion %d no seguida", base::errUpdateRejected.text(), f.number)
                    : base::format("%s: redireccion %d a %q no seguida", base::errUpdateRejected.text(), f.number,
                                   f.detail);
            return base::Error::wrapping(std::move(text), {base::errUpdateRejected, errTransport});
        }
        case K::tooManyRequests: {
            std::string text = base::format("%s: redireccion no seguida: mas de %d peticiones",
                                            base::errUpdateRejected.text(), f.number);
            return base::Error::wrapping(std::move(text), {base::errUpdateRejected, errTransport});
        }
        case K::timeout: return base::errorf("%w: %s (%d ms)", errTransportTimeout, f.detail, f.number);
        case K::curlTimeout: return base::errorf("%w: %s", errTransportTimeout, f.detail);
        case K::network: break;
    }
    return base::errorf("%w: %s", errTransport, f.detail);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = Failure::Kind;

// How often a running transfer looks at its context and its own deadlines
// when the network is quiet.
constexpr int kSliceMs = 25;

// Ends the transfer of a redirect that Do may follow; never returned.
const base::Error errFollowing = base::Error::make("redireccion por seguir");

// curl's heap. curl copies request bodies into its send buffer and answers
// into its receive buffer, and frees them without wiping: its allocations
// therefore carry their size in front, and every free zeroes the block first.
namespace wipedHeap {

// Keeps the block's own alignment what malloc gives.
constexpr std::size_t kFront = alignof(std::max_align_t);

std::mutex observerMu;
FreedBlockObserver observer;
std::atomic<bool> observed{false};

void* allocate(std::size_t n, bool zeroed) {
    if (n > std::numeric_limits<std::size_t>::max() - kFront) return nullptr;
    auto* front = static_cast<unsigned char*>(zeroed ? std::calloc(1, n + kFront) : std::malloc(n + kFront));
    if (!front) return nullptr;
    std::memcpy(front, &n, sizeof n);
    return front + kFront;
}

unsigned char* frontOf(void* p) { return static_cast<unsigned char*>(p) - kFront; }

std::size_t sizeOf(void* p) {
    std::size_t n;
    std::memcpy(&n, frontOf(p), sizeof n);
    return n;
}

void release(void* p) {
    if (!p) return;
    std::span<std::uint8_t> block(static_cast<std::uint8_t*>(p), sizeOf(p));
    if (observed.load(std::memory_order_acquire)) {
        std::lock_guard lock(observerMu);
        if (observer) {
            // A copy for the observer: the block itself is zeroed below.
            std::vector<std::uint8_t> asLeft(block.begin(), block.end());
            base::wipe(block);
            observer(asLeft, block);
            base::wipe(std::span<std::uint8_t>(asLeft));
            std::free(frontOf(p));
            return;
        }
    }
    base::wipe(block);
    std::free(frontOf(p));
}

void* curlMalloc(std::size_t n) { return allocate(n, false); }
void curlFree(void* p) { release(p); }
void* curlCalloc(std::size_t count, std::size_t size) {
    if (size && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    return allocate(count * size, true);
}
// A new block and the old one wiped: realloc would leave the old bytes behind
// wherever it moved them from.
void* curlRealloc(void* p, std::size_t n) {
    if (!p) return allocate(n, false);
    void* fresh = allocate(n, false);
    if (!fresh) return nullptr;
    std::memcpy(fresh, p, std::min(n, sizeOf(p)));
    release(p);
    return fresh;
}
char* curlStrdup(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    void* p = allocate(n, false);
    if (p) std::memcpy(p, s, n);
    return static_cast<char*>(p);
}

}  // namespace wipedHeap

CURLcode curlGlobalInit() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] {
        code = curl_global_init_mem(CURL_GLOBAL_DEFAULT, wipedHeap::curlMalloc, wipedHeap::curlFree,
                                    wipedHeap::curlRealloc, wipedHeap::curlStrdup, wipedHeap::curlCalloc);
    });
    return code;
}

struct Transfer;

// One connection's worth of curl state. The multi handle owns the connection
// cache, so a lane put back into the pool keeps its open connection for the
// next request to the same host. A lane is used by one request at a time.
// curl's shared connection cache (CURL_LOCK_DATA_CONNECT) is documented as
// unsafe across concurrent threads, hence lanes instead.
class Lane {
public:
    static std::unique_ptr<Lane> make() {
        auto lane = std::make_unique<Lane>();
        lane->easy_.reset(curl_easy_init());
        lane->multi_.reset(curl_multi_init());
        if (!lane->easy_ || !lane->multi_) return nullptr;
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

    // The request using the lane, if any. The certificate check of the
    // lane's connection reaches the request through it: the connection may
    // outlive the request that opened it.
    Transfer* active = nullptr;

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
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Appends one line; false when curl has no memory for it.
bool append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    if (!list) list.reset(next);  // later appends keep the same head
    return true;
}

bool followable(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request, seen by curl's callbacks on the calling thread.
struct Transfer {
    BodySink* sink = nullptr;
    const HTTPClientOptions* opt = nullptr;
    Lane* lane = nullptr;
    bool follow = false;  // a redirect may be followed
    Response resp;
    std::size_t headerBytes = 0;
    bool inHead = false;  // a status line was read and its blank line not yet
    bool headDone = false;
    long status = 0;
    std::vector<Header> lines;
    base::Error stop;  // why a callback ended the transfer
    base::Error certError;  // the certificate check's refusal
    // A redirect to follow: its status and Location.
    bool redirected = false;
    std::string location;
    Clock::time_point lastActivity;
    // When the TLS handshake of a new connection began, that is when its TCP
    // connection stood. curl's own connect time is only known once the
    // handshake is over, too late to limit the two phases apart.
    std::optional<Clock::time_point> handshakeStart;

    base::Error words(Kind kind, std::string detail = {}, long long number = 0) const {
        return opt->words(Failure{.kind = kind, .detail = std::move(detail), .number = number, .headDone = headDone});
    }

    // Called by curl once it has set a new connection's TLS context up, just
    // before the handshake: the moment the handshake's time-out starts, and
    // where the certificate check is put in.
    static CURLcode onTLSStart(CURL*, void* sslctx, void* p) {
        auto* t = static_cast<Transfer*>(p);
        t->handshakeStart = Clock::now();
        if (const auto& check = t->opt->certificateCheck) {
            auto* ctx = static_cast<SSL_CTX*>(sslctx);
            // Verification must be able to fail the handshake, so that no
            // request is sent to a server the check refuses.
            if (check->replacesVerification) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_cert_verify_callback(ctx, &Transfer::verifyPeer, t->lane);
        }
        return CURLE_OK;
    }

    static int verifyPeer(X509_STORE_CTX* store, void* p) {
        Transfer* t = static_cast<Lane*>(p)->active;
        // A handshake outside any request (none should happen) is refused.
        if (t == nullptr || !t->opt->certificateCheck || !t->opt->certificateCheck->check) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
        const CertificateCheck& check = *t->opt->certificateCheck;
        if (!check.replacesVerification && X509_verify_cert(store) != 1) return 0;
        base::Error err = check.check(X509_STORE_CTX_get0_cert(store));
        if (!err) return 1;
        t->certError = std::move(err);
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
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
            return refuse(words(Kind::headerTooLarge, {}, static_cast<long long>(opt->maxResponseHeaderBytes)));
        }
        if (headDone) return raw.size();  // trailers: only counted
        const std::string_view line = headLine(raw);
        if (!inHead) {
            auto code = statusLineCode(line);
            if (!code) return refuse(words(Kind::statusLine));
            status = *code;
            inHead = true;
            lines.clear();
            // Refused at once unless it may be followed: not even its head is read.
            if (status >= 300 && status < 400 && !follow) return refuse(words(Kind::redirect, {}, status));
            return raw.size();
        }
        if (line.empty()) {
            inHead = false;
            if (status < 200) return raw.size();  // informational: the real head follows
            if (status >= 300 && status < 400) return redirect();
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
            if (lines.empty()) return opt->strictHeaderLines ? refuse(words(Kind::headerLine)) : raw.size();
            lines.back().value.push_back(' ');
            lines.back().value.append(base::trimSpace(line));
            return raw.size();
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return opt->strictHeaderLines ? refuse(words(Kind::headerLine)) : raw.size();
        }
        lines.push_back(
            Header{std::string(line.substr(0, colon)), std::string(base::trimSpace(line.substr(colon + 1)))});
        return raw.size();
    }

    // The end of a redirect's head, when redirects may be followed: the
    // transfer ends here either way, and Do decides about the target.
    std::size_t redirect() {
        const std::string* target = nullptr;
        for (const Header& h : lines) {
            if (base::asciiLower(h.name) == "location") {
                target = &h.value;
                break;
            }
        }
        if (!followable(status) || target == nullptr || target->empty()) {
            return refuse(words(Kind::redirect, {}, status));
        }
        redirected = true;
        location = *target;
        return refuse(errFollowing);
    }

    std::size_t body(std::span<const std::uint8_t> chunk) {
        lastActivity = Clock::now();
        if (!headDone) return refuse(words(Kind::bodyBeforeHead));
        if (chunk.empty()) return 0;
        base::Error err = sink->body(chunk);
        // Time spent in the sink is ours, not the network's.
        lastActivity = Clock::now();
        if (err) return refuse(std::move(err));
        resp.bodyBytes += chunk.size();
        return chunk.size();
    }
};

// "scheme://authority" in lower case: requests with the same one can share
// a connection. Only a key for the pool; curl itself decides whether a
// cached connection fits the request.
std::string poolKey(std::string_view url) {
    auto p = url.find("://");
    if (p == std::string_view::npos) return base::asciiLower(url);
    return base::asciiLower(url.substr(0, url.find_first_of("/?#", p + 3)));
}

// The Location of a redirect made absolute against the URL that gave it;
// none when either is not a URL curl can read.
std::optional<std::string> resolveRedirect(const std::string& base, const std::string& location) {
    struct UrlFree {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // A relative reference is resolved against the URL already set.
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

// The outcome of one request of a Do: a result, or a redirect to follow.
struct Hop {
    base::Result<Response> result;
    bool redirected = false;
    long status = 0;
    std::string location;
};

}  // namespace

struct HTTPClient::Impl {
    HTTPClientOptions opt;
    std::mutex mu;
    std::map<std::string, std::vector<std::unique_ptr<Lane>>> idle;

    base::Error words(Kind kind, std::string detail = {}, long long number = 0) const {
        return opt.words(Failure{.kind = kind, .detail = std::move(detail), .number = number});
    }

    std::unique_ptr<Lane> take(const std::string& key) {
        if (opt.maxIdlePerHost == 0) return nullptr;
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        auto lane = std::move(it->second.back());
        it->second.pop_back();
        return lane;
    }
    // Returns the lane when the host already has enough idle connections, so
    // the caller closes it outside the lock.
    std::unique_ptr<Lane> putBack(const std::string& key, std::unique_ptr<Lane> lane) {
        std::lock_guard lock(mu);
        auto& list = idle[key];
        if (list.size() >= opt.maxIdlePerHost) return lane;
        list.push_back(std::move(lane));
        return nullptr;
    }

    base::Error configure(CURL* e, const Request& req, const std::string& url, Transfer& t, curl_slist* headers,
                          curl_slist* connectTo, std::optional<milliseconds> whole, char* errbuf) const;
    base::Error watchdog(CURL* e, Transfer& t, Clock::time_point start, Clock::time_point now) const;
    Hop once(const Request& req, const std::string& url, BodySink& sink, curl_slist* headers, curl_slist* connectTo,
             std::optional<milliseconds> whole);
};

base::Error HTTPClient::Impl::configure(CURL* e, const Request& req, const std::string& url, Transfer& t,
                                        curl_slist* headers, curl_slist* connectTo, std::optional<milliseconds> whole,
                                        char* errbuf) const {
    curl_easy_reset(e);
    CURLcode bad = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
        CURLcode c = curl_easy_setopt(e, o, v);
        if (c != CURLE_OK && bad == CURLE_OK) bad = c;
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_NOSIGNAL, 1L);
    // Always direct: an empty proxy and "no proxy for any host" both make
    // curl ignore the proxy variables of the environment.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    // Redirects are followed (or not) by Do, which asks the caller's rule first.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (opt.maxIdlePerHost == 0) {
        // A new connection for every request, closed when it ends.
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
    }
    if (opt.maxIdlePerHost == 0 || opt.certificateCheck) {
        // No TLS session is resumed, so every handshake runs the whole
        // verification (and the check).
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (opt.certificateCheck && opt.certificateCheck->replacesVerification) {
        // The check in onTLSStart takes the place of both.
        set(CURLOPT_SSL_VERIFYPEER, 0L);
        set(CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!opt.caFile.empty()) {
            set(CURLOPT_CAINFO, opt.caFile.c_str());
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        } else {
#ifdef _WIN32
            // The roots of the Windows certificate store; elsewhere curl's
            // default bundle is the system's.
            set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
        }
    }
    // curl's connect time-out spans TCP and TLS together; each phase's own
    // limit is enforced by the watchdog. Without both, the whole request's
    // limit is the only one for the two together.
    // 0 is curl's "no limit" (and its default for the connection alone).
    const long wholeMs = whole ? static_cast<long>(std::max<milliseconds::rep>(whole->count(), 1)) : 0L;
    if (opt.connectTimeout && opt.handshakeTimeout) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((*opt.connectTimeout + *opt.handshakeTimeout).count()));
    } else {
        set(CURLOPT_CONNECTTIMEOUT_MS, wholeMs);
    }
    set(CURLOPT_TIMEOUT_MS, wholeMs);
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTLSStart);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HTTPHEADER, headers);
    if (connectTo) set(CURLOPT_CONNECT_TO, connectTo);
    if (req.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        set(CURLOPT_POST, 1L);
        // Handed over from the caller's buffer; curl copies the bytes into its
        // send buffer as it sends them, which the wiped heap above zeroes when
        // curl frees it. Never a null pointer: curl would read the body from
        // standard input instead.
        static const char kEmpty[] = "";
        set(CURLOPT_POSTFIELDS, req.body.empty() ? static_cast<const void*>(kEmpty)
                                                 : static_cast<const void*>(req.body.data()));
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (bad != CURLE_OK) return words(Kind::configure, curl_easy_strerror(bad));
    return {};
}

base::Error HTTPClient::Impl::watchdog(CURL* e, Transfer& t, Clock::time_point start, Clock::time_point now) const {
    auto timedOut = [&](std::string_view what, milliseconds limit) {
        return words(Kind::timeout, std::string(what), static_cast<long long>(limit.count()));
    };
    curl_off_t sent = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sent);
    if (sent == 0) {
        if (!t.handshakeStart) {
            if (opt.connectTimeout && now - start > *opt.connectTimeout) return timedOut("conexion", *opt.connectTimeout);
        } else if (opt.handshakeTimeout && now - *t.handshakeStart > *opt.handshakeTimeout) {
            return timedOut("negociacion TLS", *opt.handshakeTimeout);
        }
    } else {
        // Sending the request counts as activity, like any write.
        auto sentAt = start + std::chrono::microseconds(sent);
        t.lastActivity = std::max(t.lastActivity, std::chrono::time_point_cast<Clock::duration>(sentAt));
        if (opt.responseHeaderTimeout && !t.headDone && now - sentAt > *opt.responseHeaderTimeout) {
            return timedOut("cabecera de respuesta", *opt.responseHeaderTimeout);
        }
    }
    if (opt.idleTimeout && now - t.lastActivity > *opt.idleTimeout) {
        return timedOut("conexion sin actividad", *opt.idleTimeout);
    }
    return {};
}

Hop HTTPClient::Impl::once(const Request& req, const std::string& url, BodySink& sink, curl_slist* headers,
                           curl_slist* connectTo, std::optional<milliseconds> whole) {
    Hop hop;
    auto failed = [&](base::Error err) {
        hop.result = base::fail(std::move(err));
        return std::move(hop);
    };
    const std::string key = poolKey(url);

    // Declared before the lane, which points at them until it is reset.
    Transfer t;
    t.sink = &sink;
    t.opt = &opt;
    t.follow = static_cast<bool>(opt.redirects.allow) && req.method != "POST";
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<Lane> lane = take(key);
    if (!lane) lane = Lane::make();
    if (!lane) return failed(words(Kind::noMemory));
    t.lane = lane.get();
    if (auto err = configure(lane->easy(), req, url, t, headers, connectTo, whole, errbuf)) return failed(err);

    auto start = Clock::now();
    t.lastActivity = start;
    lane->active = &t;
    if (CURLMcode mc = lane->attach(); mc != CURLM_OK) {
        lane->active = nullptr;
        return failed(words(Kind::attach, curl_multi_strerror(mc)));
    }
    base::Error abort;
    bool finished = false;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(lane->multi(), &running);
        if (mc != CURLM_OK) {
            abort = words(Kind::drive, curl_multi_strerror(mc));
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
            abort = words(Kind::drive, curl_multi_strerror(mc));
            break;
        }
    }
    lane->detach();
    lane->active = nullptr;
    // Nothing of this call (buffers, headers, sink) may stay reachable from a
    // lane that outlives it.
    curl_easy_reset(lane->easy());

    if (t.certError) return failed(t.certError);
    if (finished && result == CURLE_OK && !t.stop && !abort) {
        if (!t.headDone) return failed(words(Kind::noHead));
        // Only a cleanly finished exchange leaves a connection worth keeping.
        if (opt.maxIdlePerHost > 0) {
            std::unique_ptr<Lane> surplus = putBack(key, std::move(lane));
        }
        hop.result = std::move(t.resp);
        return hop;
    }
    // Any other ending drops the lane and its connection.
    if (req.context.done()) return failed(req.context.cause());
    if (abort) return failed(abort);
    if (t.redirected) {
        hop.redirected = true;
        hop.status = t.status;
        hop.location = std::move(t.location);
        return hop;
    }
    if (t.stop) return failed(t.stop);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) return failed(t.words(Kind::curlTimeout, std::move(detail)));
    return failed(t.words(Kind::network, std::move(detail)));
}

HTTPClient::HTTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPClient::~HTTPClient() = default;

base::Result<std::shared_ptr<HTTPClient>> HTTPClient::make(HTTPClientOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->opt = std::move(options);
    if (!impl->opt.words) impl->opt.words = transportWords;
    if (CURLcode code = curlGlobalInit(); code != CURLE_OK) {
        return base::fail(impl->words(Kind::start, curl_easy_strerror(code)));
    }
    return std::shared_ptr<HTTPClient>(new HTTPClient(std::move(impl)));
}

base::Result<Response> HTTPClient::Do(const Request& req, BodySink& sink) {
    const HTTPClientOptions& opt = impl_->opt;
    if (req.context.done()) return base::fail(req.context.cause());
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
        return base::fail(impl_->words(Kind::method, req.method));
    }
    Slist headers;
    for (const Header& h : req.headers) {
        if (!requestHeaderValid(h)) return base::fail(impl_->words(Kind::requestHeader));
        if (!append(headers, h.name + ": " + h.value)) return base::fail(impl_->words(Kind::noMemory));
    }
    // The body goes at once: no "Expect: 100-continue" and its wait.
    if (req.method == "POST" && !append(headers, "Expect:")) return base::fail(impl_->words(Kind::noMemory));
    Slist connectTo;
    for (const std::string& entry : opt.testConnectTo) {
        if (!append(connectTo, entry)) return base::fail(impl_->words(Kind::noMemory));
    }

    std::optional<milliseconds> whole = opt.requestTimeout;
    if (req.timeout) whole = whole ? std::min(*whole, *req.timeout) : *req.timeout;
    const auto start = Clock::now();
    std::string url = req.url;
    for (int n = 1;; ++n) {
        std::optional<milliseconds> left = whole;
        if (n > 1 && whole) {
            left = *whole - std::chrono::duration_cast<milliseconds>(Clock::now() - start);
            if (left->count() <= 0) {
                return base::fail(impl_->words(Kind::timeout, "peticion", static_cast<long long>(whole->count())));
            }
        }
        Hop hop = impl_->once(req, url, sink, headers.get(), connectTo.get(), left);
        if (!hop.redirected) return std::move(hop.result);
        auto target = resolveRedirect(url, hop.location);
        std::optional<URL> parsed;
        if (target) {
            if (auto u = parseURL(*target)) parsed = std::move(*u);
        }
        if (!parsed || !opt.redirects.allow(*parsed)) {
            return base::fail(impl_->words(Kind::redirect, target.value_or(hop.location), hop.status));
        }
        if (n >= opt.redirects.maxRequests) {
            return base::fail(impl_->words(Kind::tooManyRequests, *target, opt.redirects.maxRequests));
        }
        url = std::move(*target);
    }
}

void observeFreedCurlBlocksForTests(FreedBlockObserver observer) {
    std::lock_guard lock(wipedHeap::observerMu);
    wipedHeap::observer = std::move(observer);
    wipedHeap::observed.store(static_cast<bool>(wipedHeap::observer), std::memory_order_release);
}

}  // namespace orvelplan

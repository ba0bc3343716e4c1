#include "launcher/account_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/build_settings.h"
#include "orvelplan/transport.h"

namespace launcher {

using base::Error;

const Error errAccountKeyInvalid = Error::make("clave de cuenta invalida; usar --forget-account para introducir otra");
const Error errAccountAnswerInvalid = Error::make("respuesta de cuentas invalida");
const Error errAccountRedirect = Error::make("redirect rechazado");
const Error errCertValidity = Error::make("certificado fuera de vigencia");
const Error errCertName = Error::make("certificado con nombre incorrecto");
const Error errCertNoServerAuth = Error::make("certificado sin serverAuth");
const Error errAccountHeaderTooLarge = Error::make("cabecera de respuesta demasiado grande");
const Error errAccountTimeout = Error::make("tiempo agotado");

namespace {

// A plain matcher rather than std::regex: nothing to compile or throw, no
// allocation, and it runs in time linear in the key's length.
constexpr bool matchDeviceKey(std::string_view k) {
    if (!k.starts_with(deviceKeyPrefix)) return false;
    k.remove_prefix(deviceKeyPrefix.size());
    std::size_t digits = 0;
    while (digits < k.size() && k[digits] >= '0' && k[digits] <= '9') ++digits;
    if (digits < 1 || digits > 10 || k[0] == '0') return false;
    k.remove_prefix(digits);
    if (k.size() != 65 || k[0] != '_') return false;
    for (char c : k.substr(1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The prefix is two capital letters, the digit 1 and an underscore.
static_assert(deviceKeyPrefix.size() == 4 && deviceKeyPrefix[0] >= 'A' && deviceKeyPrefix[0] <= 'Z' &&
              deviceKeyPrefix[1] >= 'A' && deviceKeyPrefix[1] <= 'Z' && deviceKeyPrefix[2] == '1' &&
              deviceKeyPrefix[3] == '_');
static_assert(matchDeviceKey("VR1_7_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a running request looks at its context and its deadlines.
constexpr int kSliceMs = 25;
constexpr std::size_t kMaxAnswer = 1024;

Error curlGlobalInit() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (code != CURLE_OK) return base::errorf("curl_global_init: %s", curl_easy_strerror(code));
    return {};
}

struct EasyFree {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The easy handle inside the multi handle for one request; removed again on
// every way out, before either is freed.
class Attached {
public:
    Attached(CURLM* m, CURL* e) : m_(m), e_(e) { ok_ = curl_multi_add_handle(m, e) == CURLM_OK; }
    ~Attached() {
        if (ok_) curl_multi_remove_handle(m_, e_);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    bool ok() const { return ok_; }

private:
    CURLM* m_;
    CURL* e_;
    bool ok_ = false;
};

// The state of one request, seen by curl's callbacks on the calling thread.
struct Transfer {
    const accountClientOptions* opt = nullptr;
    // The pin check's inputs ("spki" mode only).
    bool pinned = false;
    std::span<const std::uint8_t> pin;  // not 32 bytes: every certificate fails
    std::string host;
    bool hostIsIP = false;

    std::size_t headerBytes = 0;
    bool inHead = false;
    bool headDone = false;
    long status = 0;
    std::size_t limit = 0;
    accountAnswer answer;
    bool overLimit = false;
    bool headOnly = false;  // a status other than 200: the head says everything
    Error stop;             // why a callback ended the transfer
    Error tlsError;         // the pin check's refusal
    std::optional<Clock::time_point> handshakeStart;

    static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
        return static_cast<Transfer*>(p)->header(std::string_view(data, size * n));
    }
    static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
        return static_cast<Transfer*>(p)->bodyChunk(std::string_view(data, size * n));
    }
    static CURLcode onTLSStart(CURL*, void* sslctx, void* p);
    static int verifyPeer(X509_STORE_CTX* store, void* p);

    std::size_t refuse(Error why) {
        stop = std::move(why);
        return 0;
    }

    std::size_t header(std::string_view raw) {
        headerBytes += raw.size();
        if (headerBytes > opt->maxResponseHeaderBytes) return refuse(errAccountHeaderTooLarge);
        if (headDone) return raw.size();
        const std::string_view line = orvelplan::headLine(raw);
        if (!inHead) {
            auto code = orvelplan::statusLineCode(line);
            if (!code) return refuse(base::errorf("linea de estado invalida"));
            status = *code;
            inHead = true;
            if (status >= 300 && status < 400) return refuse(errAccountRedirect);
            return raw.size();
        }
        if (!line.empty()) return raw.size();
        inHead = false;
        if (status < 200) return raw.size();  // informational: the real head follows
        headDone = true;
        answer.status = status;
        if (status != 200) {
            headOnly = true;
            return 0;
        }
        return raw.size();
    }

    std::size_t bodyChunk(std::string_view chunk) {
        if (!headDone) return refuse(base::errorf("cuerpo antes de la cabecera"));
        std::size_t room = limit - answer.length;
        std::size_t take = std::min(room, chunk.size());
        std::memcpy(answer.buffer.data() + answer.length, chunk.data(), take);
        answer.length += take;
        if (take < chunk.size()) {
            overLimit = true;
            return 0;
        }
        return chunk.size();
    }

    Error pinCheck(X509* leaf) const;
};

Error Transfer::pinCheck(X509* leaf) const {
    if (leaf == nullptr || pin.size() != 32) return base::errPinMismatch;
    unsigned char* der = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
    if (n <= 0) return base::errPinMismatch;
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int mdLen = 0;
    bool hashed = EVP_Digest(der, static_cast<std::size_t>(n), md.data(), &mdLen, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed || mdLen != 32) return base::errPinMismatch;
    // Every byte is compared, so the time taken says nothing about where a
    // wrong key differs.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned char>(md[i] ^ pin[i]);
    if (diff != 0) return base::errPinMismatch;

    // Valid from notBefore (inclusive) until notAfter (exclusive).
    if (X509_cmp_current_time(X509_get0_notBefore(leaf)) != -1 ||
        X509_cmp_current_time(X509_get0_notAfter(leaf)) != 1) {
        return errCertValidity;
    }
    bool named =
        hostIsIP ? X509_check_ip_asc(leaf, host.c_str(), 0) == 1
                 : X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    if (!named) return errCertName;
    // Without the extension OpenSSL reports every usage; only a listed
    // serverAuth or anyExtendedKeyUsage counts.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(leaf) & (XKU_SSL_SERVER | XKU_ANYEKU)) == 0) {
        return errCertNoServerAuth;
    }
    return {};
}

int Transfer::verifyPeer(X509_STORE_CTX* store, void* p) {
    auto* t = static_cast<Transfer*>(p);
    Error err = t->pinCheck(X509_STORE_CTX_get0_cert(store));
    if (!err) return 1;
    t->tlsError = std::move(err);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Called by curl after it has set the connection's TLS context up, before
// the handshake: the moment the handshake's time-out starts, and where the
// pin check replaces the chain verification curl was told to skip.
CURLcode Transfer::onTLSStart(CURL*, void* sslctx, void* p) {
    auto* t = static_cast<Transfer*>(p);
    t->handshakeStart = Clock::now();
    if (t->pinned) {
        auto* ctx = static_cast<SSL_CTX*>(sslctx);
        // Verification must be able to fail the handshake, so that no
        // request is sent to a server the pin refuses.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, &Transfer::verifyPeer, t);
    }
    return CURLE_OK;
}

// "https://host[:port]" (already validated): the host without brackets.
std::string serviceHost(std::string_view url) {
    std::string_view authority = url.substr(url.find("//") + 2);
    if (authority.starts_with("[")) return std::string(authority.substr(1, authority.find(']') - 1));
    return std::string(authority.substr(0, authority.rfind(':')));
}

bool ipLiteral(const std::string& host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    if (ip == nullptr) return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

Error timedOut(std::string_view what, milliseconds limit) {
    return base::errorf("%w: %s (%d ms)", errAccountTimeout, what, static_cast<long long>(limit.count()));
}

}  // namespace

bool deviceKeyValid(std::string_view key) {
    return matchDeviceKey(key);
}

base::Result<accountHTTP> accountClient(const config& c, const accountClientOptions& opt) {
    if (Error err = curlGlobalInit()) return base::fail(err);
    accountHTTP h;
    h.baseURL_ = c.ServiceURL;
    h.host_ = serviceHost(c.ServiceURL);
    h.pinned_ = c.Trust != "pki";
    h.pinHex_ = c.SPKI;
    h.opt_ = opt;
    return h;
}

base::Result<accountAnswer> accountHTTP::send(const base::Context& ctx, std::string_view method, std::string_view path,
                                              std::span<const std::uint8_t> body, std::size_t bodyLimit) const {
    if (ctx.done()) return base::fail(ctx.cause());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!multi || !easy) return base::fail(base::errorf("curl sin memoria"));

    std::vector<std::uint8_t> pin;
    if (pinned_) {
        if (auto decoded = base::hexDecodeSize(pinHex_, 32)) pin = std::move(*decoded);
    }
    Transfer t;
    t.opt = &opt_;
    t.pinned = pinned_;
    t.pin = pin;
    t.host = host_;
    t.hostIsIP = ipLiteral(host_);
    t.limit = bodyLimit;
    t.answer.buffer = base::SecretBytes(bodyLimit + 1);

    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const char* line : {"Content-Type: application/json", "Expect:"}) {
        if (method != "POST") break;
        curl_slist* next = curl_slist_append(headers.get(), line);
        if (!next) return base::fail(base::errorf("curl sin memoria"));
        if (!headers) headers.reset(next);
    }
    std::string url = baseURL_ + std::string(path);
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    CURLcode bad = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
        CURLcode code = curl_easy_setopt(e, o, v);
        if (code != CURLE_OK && bad == CURLE_OK) bad = code;
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_NOSIGNAL, 1L);
    // Always direct, whatever the environment's proxy variables say.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    // A new connection for every request, closed when it ends; no TLS
    // session is resumed either, so every handshake runs the pin check.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (pinned_) {
        // The pin check in onTLSStart takes the place of both.
        set(CURLOPT_SSL_VERIFYPEER, 0L);
        set(CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!opt_.testCAFile.empty()) {
            set(CURLOPT_CAINFO, opt_.testCAFile.c_str());
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        } else {
#ifdef _WIN32
            // The roots of the Windows certificate store; elsewhere curl's
            // default bundle is the system's.
            set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
        }
    }
    // curl's own limits: the whole request, and (as a backstop) connection
    // and handshake together; the handshake's own limit is watched below,
    // counted from the moment the TCP connection stands.
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(opt_.requestTimeout.count(), 1)));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(opt_.requestTimeout.count(), 1)));
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTLSStart);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    if (method == "POST") {
        set(CURLOPT_POST, 1L);
        // Sent from the caller's buffer, not copied by curl.
        set(CURLOPT_POSTFIELDS, static_cast<const void*>(body.data()));
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set(CURLOPT_HTTPHEADER, headers.get());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (bad != CURLE_OK) return base::fail(base::errorf("curl: configuracion: %s", curl_easy_strerror(bad)));

    Error abort;
    bool finished = false;
    CURLcode result = CURLE_OK;
    {
        Attached attached(multi.get(), e);
        if (!attached.ok()) return base::fail(base::errorf("curl: no se pudo iniciar la peticion"));
        for (;;) {
            int running = 0;
            if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
                abort = base::errorf("curl: %s", curl_multi_strerror(mc));
                break;
            }
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
                if (m->msg == CURLMSG_DONE) {
                    finished = true;
                    result = m->data.result;
                }
            }
            if (finished || t.stop || t.headOnly || t.overLimit) break;
            if (ctx.done()) {
                abort = ctx.cause();
                break;
            }
            curl_off_t tlsDone = 0;
            curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
            if (t.handshakeStart && tlsDone == 0 && Clock::now() - *t.handshakeStart > opt_.handshakeTimeout) {
                abort = timedOut("negociacion TLS", opt_.handshakeTimeout);
                break;
            }
            if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, kSliceMs, nullptr); mc != CURLM_OK) {
                abort = base::errorf("curl: %s", curl_multi_strerror(mc));
                break;
            }
        }
    }
    // The request is detached; its connection (never kept for reuse) is
    // gone at the latest when the handles are freed on return.

    if (t.tlsError) return base::fail(t.tlsError);
    if (t.headDone) {
        if (t.answer.status == 200 && !(finished && result == CURLE_OK)) {
            if (t.overLimit) {
                t.answer.bodyError = base::errorf("cuerpo de mas de %d bytes", bodyLimit);
            } else if (abort) {
                t.answer.bodyError = abort;
            } else if (t.stop) {
                t.answer.bodyError = t.stop;
            } else {
                std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
                t.answer.bodyError = base::errorf("%s", "cuerpo incompleto: " + detail);
            }
        }
        return std::move(t.answer);
    }
    if (abort) return base::fail(abort);
    if (t.stop) return base::fail(t.stop);
    if (ctx.done()) return base::fail(ctx.cause());
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) return base::fail(base::errorf("%w: %s", errAccountTimeout, detail));
    if (finished && result == CURLE_OK) return base::fail(base::errorf("respuesta sin cabecera"));
    return base::fail(base::errorf("%s", detail));
}

namespace {

// Writes into a buffer sized beforehand, so the encoded credentials never
// move through a growing (and then freed, unwiped) allocation.
struct FixedOut {
    using Ch = char;
    std::span<std::uint8_t> buf;
    std::size_t used = 0;
    bool overflow = false;
    void Put(char c) {
        if (used == buf.size()) {
            overflow = true;
            return;
        }
        buf[used++] = static_cast<std::uint8_t>(c);
    }
    void Flush() {}
};

// The compact JSON object of the fields, in their order; nullopt when a text
// is not UTF-8.
std::optional<base::SecretBytes> encodeBody(std::span<const accountField> fields) {
    // Every byte of a text takes at most six ("\u001f"); a number at most 20.
    std::size_t room = 2;
    for (const accountField& f : fields) room += 6 * f.name.size() + 4 + (f.isNumber ? 20 : 6 * f.text.size() + 2);
    base::SecretBytes buf(room);
    FixedOut out{buf.span()};
    rapidjson::Writer<FixedOut, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag>
        w(out);
    bool ok = w.StartObject();
    for (const accountField& f : fields) {
        if (!ok) break;
        ok = f.name.size() < 0x10000 && f.text.size() < 0x10000000 &&
             w.Key(f.name.data(), static_cast<rapidjson::SizeType>(f.name.size()));
        if (ok) {
            ok = f.isNumber ? w.Int64(f.number)
                            : w.String(f.text.data(), static_cast<rapidjson::SizeType>(f.text.size()));
        }
    }
    ok = ok && w.EndObject() && !out.overflow;
    if (!ok) return std::nullopt;
    base::SecretBytes body(buf.span().first(out.used));
    return body;
}

enum class Shape { enroll, grant, health };

// ASCII letters match either case; every other byte only itself.
bool sameName(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A strict reader of the service's three answers: one JSON object, member
// names in any letter case, each at most once. The enroll and grant answers
// hold exactly their members, of their types, and nothing nested; the health
// answer may hold anything besides "ok". Strings are read in place, so the
// key and the grant stay inside the caller's wiped buffer.
class AnswerReader {
public:
    explicit AnswerReader(Shape s) : shape_(s) {}

    std::string_view deviceKey;
    std::string_view grant;
    std::optional<long long> expiresIn;  // -1 for any negative number
    std::optional<bool> ok;

    bool complete() const {
        switch (shape_) {
            case Shape::enroll: return (seen_ & 1) != 0;
            case Shape::grant: return seen_ == 3;
            case Shape::health: return true;
        }
        return false;
    }

    bool Null() { return scalar(Type::other); }
    bool Bool(bool b) {
        if (depth_ == 1 && pending_ == Member::ok) ok = b;
        return scalar(Type::boolean);
    }
    bool Int(int i) { return integer(i); }
    bool Uint(unsigned u) { return integer(static_cast<long long>(u)); }
    bool Int64(std::int64_t i) { return integer(i); }
    bool Uint64(std::uint64_t u) { return integer(u > 300 ? 301 : static_cast<long long>(u)); }
    bool Double(double) { return scalar(Type::other); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar(Type::other); }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        if (depth_ == 1 && pending_ == Member::deviceKey) deviceKey = std::string_view(s, n);
        if (depth_ == 1 && pending_ == Member::grant) grant = std::string_view(s, n);
        return scalar(Type::string);
    }
    bool StartObject() {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return nested();
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (depth_ != 1) return true;  // inside an ignored member
        std::string_view name(s, n);
        pending_ = Member::ignored;
        unsigned bit = 0;
        if (shape_ == Shape::enroll && sameName(name, "device_key")) {
            pending_ = Member::deviceKey;
            bit = 1;
        } else if (shape_ == Shape::grant && sameName(name, "grant")) {
            pending_ = Member::grant;
            bit = 1;
        } else if (shape_ == Shape::grant && sameName(name, "expires_in")) {
            pending_ = Member::expiresIn;
            bit = 2;
        } else if (shape_ == Shape::health && sameName(name, "ok")) {
            pending_ = Member::ok;
            bit = 1;
        } else if (shape_ != Shape::health) {
            return false;  // a member the answer does not have
        }
        if ((seen_ & bit) != 0) return false;  // twice, perhaps in another letter case
        seen_ |= bit;
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return end(); }
    bool StartArray() { return depth_ == 0 ? false : nested(); }
    bool EndArray(rapidjson::SizeType) { return end(); }

private:
    enum class Member { none, deviceKey, grant, expiresIn, ok, ignored };
    enum class Type { boolean, integer, string, other };

    bool integer(long long v) {
        if (depth_ == 1 && pending_ == Member::expiresIn) expiresIn = v < 0 ? -1 : v;
        return scalar(Type::integer);
    }
    // A value that is not an object or list.
    bool scalar(Type type) {
        if (depth_ == 0) return false;  // the answer must be an object
        if (depth_ > 1) return true;    // inside an ignored member
        Member m = std::exchange(pending_, Member::none);
        switch (m) {
            case Member::deviceKey:
            case Member::grant: return type == Type::string;
            case Member::expiresIn: return type == Type::integer;
            case Member::ok: return type == Type::boolean;
            case Member::ignored: return true;
            case Member::none: return false;
        }
        return false;
    }
    // An object or list inside the answer: only as an ignored member's value.
    bool nested() {
        if (depth_ == 1 && std::exchange(pending_, Member::none) != Member::ignored) return false;
        ++depth_;
        return true;
    }
    bool end() {
        --depth_;
        return true;
    }

    Shape shape_;
    int depth_ = 0;
    Member pending_ = Member::none;
    unsigned seen_ = 0;
};

// Decodes the answer in place (the buffer holds one spare byte after it).
// False for anything but exactly one valid answer of the shape.
bool readAnswer(accountAnswer& a, AnswerReader& r) {
    std::span<std::uint8_t> bytes = a.buffer.span().first(a.length);
    // The in-place reader ends at a NUL byte; JSON never holds a raw one.
    if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) return false;
    a.buffer.data()[a.length] = 0;
    rapidjson::InsituStringStream in(reinterpret_cast<char*>(a.buffer.data()));
    rapidjson::Reader reader;
    constexpr unsigned flags =
        rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
    return !reader.Parse<flags>(in, r).IsError() && r.complete();
}

// 1 to 10 digits, no leading zero, 1..2147483647.
bool grantValid(std::string_view g) {
    if (g.empty() || g.size() > 10 || g[0] == '0') return false;
    long long v = 0;
    for (char c : g) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 2147483647;
}

Error unavailable(const Error& cause) {
    return Error::wrapping(base::errServiceUnavailable.text(), {base::errServiceUnavailable, cause});
}

Error answerInvalid(const Error& cause) {
    return Error::wrapping(errAccountAnswerInvalid.text(), {errAccountAnswerInvalid, cause});
}

}  // namespace

base::Result<base::SecretBytes> accountRequestWith(const base::Context& ctx, std::string_view path,
                                                   std::span<const accountField> body, bool enroll, const config& c,
                                                   const accountClientOptions& opt) {
    if (Error err = validateService(c)) return base::fail(err);
    auto client = accountClient(c, opt);
    if (!client) return base::fail(unavailable(client.error()));
    std::optional<base::SecretBytes> encoded = encodeBody(body);
    if (!encoded) return base::fail(base::errBadCredentials);

    // Only the read bytes are kept (up to one past the limit): enough to
    // tell an over-long answer.
    auto answer = client->send(ctx, "POST", path, encoded->span(), kMaxAnswer + 1);
    encoded->wipe();
    if (!answer) {
        if (answer.error().is(base::errPinMismatch)) return base::fail(base::errPinMismatch);
        return base::fail(unavailable(answer.error()));
    }
    if (answer->status == 426) return base::fail(base::errLauncherOutdated);
    if (answer->status == 429) return base::fail(base::errTooManyAttempts);
    // A failing service is not a refusal: taking it for one would make the
    // caller forget a remembered device whenever the service is down.
    if (answer->status >= 500 && answer->status <= 599) return base::fail(base::errServiceUnavailable);
    if (answer->status != 200) return base::fail(base::errBadCredentials);
    if (answer->bodyError) return base::fail(answerInvalid(answer->bodyError));
    if (answer->length > kMaxAnswer) return base::fail(answerInvalid(base::errorf("respuesta demasiado larga")));

    AnswerReader r(enroll ? Shape::enroll : Shape::grant);
    bool read = readAnswer(*answer, r);
    if (enroll) {
        if (!read || !deviceKeyValid(r.deviceKey)) return base::fail(base::errBadCredentials);
        return base::SecretBytes::fromText(r.deviceKey);
    }
    if (!read || !grantValid(r.grant) || !r.expiresIn || *r.expiresIn < 1 || *r.expiresIn > 300) {
        return base::fail(errAccountAnswerInvalid);
    }
    return base::SecretBytes::fromText(r.grant);
}

base::Result<base::SecretBytes> fetchGrantContextWith(const base::Context& ctx, std::span<const std::uint8_t> deviceKey,
                                                      const config& c, const accountClientOptions& opt) {
    if (Error err = validateService(c)) return base::fail(err);
    std::string_view key(reinterpret_cast<const char*>(deviceKey.data()), deviceKey.size());
    if (!deviceKeyValid(key)) return base::fail(errAccountKeyInvalid);
    const accountField body[] = {
        {.name = "key", .text = key},
        {.name = "launcher_version", .number = launcherBuild(), .isNumber = true},
    };
    return accountRequestWith(ctx, "/v1/grant", body, false, c, opt);
}

Error withAccountGrantContextWith(const base::Context& ctx, std::span<const std::uint8_t> deviceKey,
                                  const grantCommandFn& fn, const config& c, const accountClientOptions& opt) {
    auto grant = fetchGrantContextWith(ctx, deviceKey, c, opt);
    if (!grant) return grant.error();
    constexpr std::string_view middle = " 0 orvel:";
    base::SecretBytes line(grant->size() + middle.size() + c.IP.size());
    std::uint8_t* p = line.data();
    p = std::copy(grant->data(), grant->data() + grant->size(), p);
    p = std::copy(middle.begin(), middle.end(), p);
    std::copy(c.IP.begin(), c.IP.end(), p);
    grant->wipe();
    std::string logForm = "<grant>" + std::string(middle) + c.IP;
    Error result = fn ? fn(line.span(), logForm) : base::errorf("sin destino para la concesion");
    line.wipe();
    return result;
}

bool serviceOnlineWith(const base::Context& ctx, const config& c, const accountClientOptions& opt) {
    if (validateService(c)) return false;
    base::CancelScope scope = base::withTimeout(ctx, opt.healthTimeout);
    auto client = accountClient(c, opt);
    if (!client) return false;
    auto answer = client->send(scope.ctx, "GET", "/v1/health", {}, kMaxAnswer + 1);
    scope.cancel();
    if (!answer || answer->status != 200 || answer->bodyError || answer->length > kMaxAnswer) return false;
    AnswerReader r(Shape::health);
    return readAnswer(*answer, r) && r.ok.value_or(false);
}

base::Result<base::SecretBytes> accountRequest(const base::Context& ctx, std::string_view path,
                                               std::span<const accountField> body, bool enroll, const config& c) {
    return accountRequestWith(ctx, path, body, enroll, c, {});
}

base::Result<base::SecretBytes> fetchGrantContext(const base::Context& ctx, std::span<const std::uint8_t> deviceKey,
                                                  const config& c) {
    return fetchGrantContextWith(ctx, deviceKey, c, {});
}

Error withAccountGrantContext(const base::Context& ctx, std::span<const std::uint8_t> deviceKey,
                              const grantCommandFn& fn, const config& c) {
    return withAccountGrantContextWith(ctx, deviceKey, fn, c, {});
}

bool serviceOnline(const base::Context& ctx, const config& c) {
    return serviceOnlineWith(ctx, c, {});
}

}  // namespace launcher

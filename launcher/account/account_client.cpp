#include "launcher/account/account_client.h"

#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/account/account_pin.h"
#include "launcher/entry/build_settings.h"
#include "orvelplan/net/http_client.h"

namespace launcher {

using base::Error;

const Error errAccountKeyInvalid = Error::make("clave de cuenta invalida; usar --forget-account para introducir otra");
const Error errAccountAnswerInvalid = Error::make("respuesta de cuentas invalida");
const Error errAccountRedirect = Error::make("redirect rechazado");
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

constexpr std::size_t kMaxAnswer = 1024;

// Ends a transfer whose head says everything (a status other than 200);
// never returned to a caller.
const Error errHeadOnly = Error::make("respuesta sin cuerpo que leer");
// Ends a transfer whose body passed the limit; never returned to a caller.
const Error errOverLimit = Error::make("cuerpo demasiado largo");

// Gathers at most `limit` body bytes of a 200 answer straight into a wiped
// buffer, so a key or a grant in it never passes through ordinary memory.
class AnswerSink final : public orvelplan::BodySink {
public:
    explicit AnswerSink(std::size_t limit) : limit_(limit) { answer.buffer = base::SecretBytes(limit + 1); }

    accountAnswer answer;
    bool sawHead = false;
    bool overLimit = false;

    Error head(const orvelplan::Response& resp) override {
        sawHead = true;
        answer.status = resp.status;
        // A status other than 200: the head says everything.
        return resp.status == 200 ? Error() : errHeadOnly;
    }

    Error body(std::span<const std::uint8_t> chunk) override {
        std::size_t room = limit_ - answer.length;
        std::size_t take = std::min(room, chunk.size());
        std::memcpy(answer.buffer.data() + answer.length, chunk.data(), take);
        answer.length += take;
        if (take < chunk.size()) {
            overLimit = true;
            return errOverLimit;
        }
        return {};
    }

private:
    std::size_t limit_;
};

// The account client's own words for what went wrong on the way; its callers
// see them wrapped in base::errServiceUnavailable.
Error accountWords(const orvelplan::Failure& f) {
    using K = orvelplan::Failure::Kind;
    switch (f.kind) {
        case K::start: return base::errorf("curl_global_init: %s", f.detail);
        case K::noMemory: return base::errorf("curl sin memoria");
        case K::configure: return base::errorf("curl: configuracion: %s", f.detail);
        case K::attach: return base::errorf("curl: no se pudo iniciar la peticion");
        case K::drive: return base::errorf("curl: %s", f.detail);
        case K::method: return base::errorf("metodo %s no admitido", base::quote(f.detail));
        case K::requestHeader: return base::errorf("cabecera de peticion invalida");
        case K::statusLine: return base::errorf("linea de estado invalida");
        case K::headerLine: return base::errorf("cabecera invalida");
        case K::bodyBeforeHead: return base::errorf("cuerpo antes de la cabecera");
        case K::headerTooLarge: return errAccountHeaderTooLarge;
        case K::noHead: return base::errorf("respuesta sin cabecera");
        case K::redirect:
        case K::tooManyRequests: return errAccountRedirect;
        case K::timeout: return base::errorf("%w: %s (%d ms)", errAccountTimeout, f.detail, f.number);
        case K::curlTimeout:
            if (!f.headDone) return base::errorf("%w: %s", errAccountTimeout, f.detail);
            break;
        case K::network: break;
    }
    // curl's own words; once the head was in, it is the body that was cut short.
    if (f.headDone) return base::errorf("%s", "cuerpo incompleto: " + f.detail);
    return base::errorf("%s", f.detail);
}

// "https://host[:port]" (already validated): the host without brackets.
std::string serviceHost(std::string_view url) {
    std::string_view authority = url.substr(url.find("//") + 2);
    if (authority.starts_with("[")) return std::string(authority.substr(1, authority.find(']') - 1));
    return std::string(authority.substr(0, authority.rfind(':')));
}

}  // namespace

bool deviceKeyValid(std::string_view key) {
    return matchDeviceKey(key);
}

base::Result<accountHTTP> accountClient(const config& c, const accountClientOptions& opt) {
    accountHTTP h;
    h.baseURL_ = c.ServiceURL;
    h.host_ = serviceHost(c.ServiceURL);

    orvelplan::HTTPClientOptions o;
    // Only the handshake has a limit of its own; the whole request's covers
    // the rest.
    o.handshakeTimeout = opt.handshakeTimeout;
    o.requestTimeout = opt.requestTimeout;
    o.maxResponseHeaderBytes = opt.maxResponseHeaderBytes;
    // Only the status is read; the header lines are counted, never judged.
    o.strictHeaderLines = false;
    // A new connection for every request and no TLS session resumed, so
    // every request runs the pin check.
    o.maxIdlePerHost = 0;
    o.words = accountWords;
    if (c.Trust != "pki") {
        auto pin = std::make_shared<const accountPin>(c.SPKI, h.host_);
        o.certificateCheck = orvelplan::CertificateCheck{
            .check = [pin](x509_st* leaf) { return pin->check(leaf); },
            .replacesVerification = true,
        };
    } else {
        o.caFile = opt.testCAFile;
    }
    auto http = orvelplan::HTTPClient::make(std::move(o));
    if (!http) return base::fail(http.error());
    h.http_ = std::move(*http);
    return h;
}

base::Result<accountAnswer> accountHTTP::send(const base::Context& ctx, std::string_view method, std::string_view path,
                                              std::span<const std::uint8_t> body, std::size_t bodyLimit) const {
    if (ctx.done()) return base::fail(ctx.cause());
    orvelplan::Request req;
    req.method = method == "POST" ? "POST" : "GET";
    req.url = baseURL_ + std::string(path);
    if (req.method == "POST") {
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = body;
    }
    req.context = ctx;
    AnswerSink sink(bodyLimit);
    auto done = http_->Do(req, sink);
    // Once a head arrived there is an answer; for a 200 its body may still
    // have failed.
    if (sink.sawHead) {
        if (sink.answer.status == 200 && !done) {
            sink.answer.bodyError =
                sink.overLimit ? base::errorf("cuerpo de mas de %d bytes", bodyLimit) : done.error();
        }
        return std::move(sink.answer);
    }
    if (!done) return base::fail(done.error());
    return base::fail(base::errorf("respuesta sin cabecera"));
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

// What a request makes of the answer that came.
base::Result<base::SecretBytes> requestResult(accountAnswer& answer, bool enroll) {
    if (answer.status == 426) return base::fail(base::errLauncherOutdated);
    if (answer.status == 429) return base::fail(base::errTooManyAttempts);
    // A failing service is not a refusal: taking it for one would make the
    // caller forget a remembered device whenever the service is down.
    if (answer.status >= 500 && answer.status <= 599) return base::fail(base::errServiceUnavailable);
    if (answer.status != 200) return base::fail(base::errBadCredentials);
    if (answer.bodyError) return base::fail(answerInvalid(answer.bodyError));
    if (answer.length > kMaxAnswer) return base::fail(answerInvalid(base::errorf("respuesta demasiado larga")));

    AnswerReader r(enroll ? Shape::enroll : Shape::grant);
    bool read = readAnswer(answer, r);
    if (enroll) {
        if (!read || !deviceKeyValid(r.deviceKey)) return base::fail(base::errBadCredentials);
        return base::SecretBytes::fromText(r.deviceKey);
    }
    if (!read || !grantValid(r.grant) || !r.expiresIn || *r.expiresIn < 1 || *r.expiresIn > 300) {
        return base::fail(errAccountAnswerInvalid);
    }
    return base::SecretBytes::fromText(r.grant);
}

// What the health probe makes of the answer that came.
bool healthResult(accountAnswer& answer) {
    if (answer.status != 200 || answer.bodyError || answer.length > kMaxAnswer) return false;
    AnswerReader r(Shape::health);
    return readAnswer(answer, r) && r.ok.value_or(false);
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
    return requestResult(*answer, enroll);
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
    return answer && healthResult(*answer);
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

#ifdef VURO_FUZZING
namespace {
// The answer send gives for a response with this status and body.
accountAnswer fuzzAnswer(long status, std::string_view body) {
    AnswerSink sink(kMaxAnswer + 1);
    orvelplan::Response resp;
    resp.status = status;
    Error err = sink.head(resp);
    if (!err) err = sink.body(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (status == 200 && err) sink.answer.bodyError = err;
    return std::move(sink.answer);
}
}  // namespace

base::Result<base::SecretBytes> fuzzAccountAnswer(long status, std::string_view body, bool enroll) {
    accountAnswer a = fuzzAnswer(status, body);
    return requestResult(a, enroll);
}

bool fuzzHealthAnswer(long status, std::string_view body) {
    accountAnswer a = fuzzAnswer(status, body);
    return healthResult(a);
}
#endif

}  // namespace launcher

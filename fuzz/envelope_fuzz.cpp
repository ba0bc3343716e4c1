// Signed envelopes holding the three signed documents of the origin: a release catalog (verifyCatalog and the
// installer's slotCatalog), a release head (Installer::matchReleaseHead against a folder whose base catalog it may
// confirm) and a pack index (verifyPackIndex). All verify against one fixed key.
//
// The first byte chooses the document and how the rest is used: as the envelope itself (the envelope reader, the
// base64 and the signature check), or as the payload, which this target signs with the fixed key's private half so
// that the document checks behind the signature are explored without any way around the signature in the engine.
// Every refusal must be errUpdateRejected; an accepted document must keep the rules its users rely on, and signed
// again from its own encoding it must verify to the same document.
//
// With FUZZ_WRITE_SEEDS=<folder> the target writes its seeds there (valid documents of each kind, signed by the
// fixed key, so they depend on it) and exits.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/paths.h"

namespace {

using namespace orvelplan;

// Made for this target with `openssl genpkey -algorithm ed25519`; it signs nothing else.
constexpr std::string_view kPrivatePEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIBrYoyJfhouyjT4+o38l0p/plw+TNRBavV5gM2E3YlSG\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::int64_t kNow = 1700000000;
constexpr std::string_view kCatalogURL = "https://o.example/.release.json";
const std::string kDigest(64, 'a');

[[noreturn]] void fault(const char* what, std::string_view doc) {
    std::fprintf(stderr, "envelope fuzz: %s\ndocument: %.*s\n", what, static_cast<int>(doc.size()), doc.data());
    std::abort();
}

// The origin: every request gets the one body it was given.
class fixedBody final : public HTTPDoer {
public:
    std::string body;
    base::Result<Response> Do(const Request&, BodySink& sink) override {
        Response r;
        r.status = 200;
        if (base::Error err = sink.head(r)) return base::fail(err);
        if (base::Error err = sink.body(bytesOf(body))) return base::fail(err);
        r.bodyBytes = body.size();
        return r;
    }
};

// The catalog stored as the folder's base: what a matching head confirms.
constexpr std::string_view kBaseCatalog =
    R"({"schema":1,"channel":"orvel","sequence":42,"release":"r-42","min_launcher":15,"issued_at":1699990000,)"
    R"("expires_at":1702000000,"files":[{"path":"quorin/a.dat","url":"https://o.example/a","size":12,)"
    R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},{"path":"Vuro.exe",)"
    R"("url":"https://o.example:8443/v","size":0,"sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}]})";

struct World {
    SigningKey key;
    PublicKey pub{};
    base::ManualClock clock{base::WallTime{std::chrono::seconds(kNow)}};
    std::optional<Installer> in;
    std::shared_ptr<fixedBody> origin = std::make_shared<fixedBody>();
    std::string baseEnvelope;
    std::string baseDigest;  // of the base catalog's payload
};

World& world() {
    static World* w = [] {
        auto* w = new World;
        auto key = SigningKey::fromPEM(kPrivatePEM);
        if (!key) fault("the fixed key does not load", kPrivatePEM);
        w->key = std::move(*key);
        w->pub = w->key.publicKey();
        char dir[] = "/tmp/envelope-fuzz-XXXXXX";
        if (!mkdtemp(dir)) fault("no temporary folder", dir);
        const std::vector<std::string> origins = {"https://o.example", "https://o.example:8443"};
        auto in = OpenSlotInstaller(dir, w->pub, origins, [](std::string_view) { return true; });
        if (!in) fault("the installer does not open", in.error().text());
        in->Options.Now = &w->clock;
        in->Options.HTTP = w->origin;
        w->in.emplace(std::move(*in));
        auto env = makeEnvelope(kCatalogTag, kBaseCatalog, w->key);
        if (!env) fault("the base catalog does not sign", kBaseCatalog);
        w->baseEnvelope = *env;
        w->baseDigest = sha256Hex(kBaseCatalog);
        std::ofstream(std::filesystem::path(dir) / store::kBaseRelease, std::ios::binary) << w->baseEnvelope;
        return w;
    }();
    return *w;
}

std::string sign(std::string_view tag, std::string_view payload) {
    auto env = makeEnvelope(tag, payload, world().key);
    if (!env) fault("a payload does not sign", payload);
    return *env;
}

void refused(const base::Error& err, std::string_view doc) {
    if (!err.is(base::errUpdateRejected)) fault("a refusal is not errUpdateRejected", doc);
}

void catalog(std::string_view env) {
    World& w = world();
    auto m = verifyCatalog(env, w.pub, {.now = kNow, .lowestSequence = 0, .checkValidity = true});
    auto slot = w.in->slotCatalog(env, 0, true, false, nullptr);
    if (!m) {
        refused(m.error(), env);
        if (slot) fault("slotCatalog accepted what verifyCatalog refuses", env);
        return;
    }
    if (m->schema != 1 || m->channel != "orvel" || m->sequence < 1 || m->sequence > kMaxSequence) {
        fault("a catalog outside its header rules", env);
    }
    if (m->issued_at > kNow + 300 || m->expires_at <= kNow || m->files.empty()) fault("an invalid catalog", env);
    std::set<std::string> keys;
    for (const File& f : m->files) {
        if (!SafePath(f.path) || !lowerHexDigest(f.sha256) || !catalogFileURL(f.url) || f.size < 0 ||
            f.size > kMaxFileSize || !keys.insert(base::asciiLower(f.path)).second) {
            fault("a catalog file outside the rules", env);
        }
    }
    // Every URL is on one of the installer's origins or not: slotCatalog decides only by that here.
    bool onOrigin = true;
    for (const File& f : m->files) onOrigin = onOrigin && w.in->origin(f.url);
    if (onOrigin != static_cast<bool>(slot) || (slot && !(*slot == *m))) fault("slotCatalog disagrees", env);

    auto encoded = json(*m);
    if (!encoded) fault("an accepted catalog does not encode", env);
    auto again = verifyCatalog(sign(kCatalogTag, *encoded), w.pub, {.now = kNow, .lowestSequence = 0});
    if (!again || !(*again == *m)) fault("a catalog signed again from its encoding differs", *encoded);
}

void head(std::string_view env) {
    World& w = world();
    w.origin->body = std::string(env);
    auto got = w.in->matchReleaseHead(base::Context::background(w.clock), kCatalogURL);
    if (!got) return;
    if (got->bytes != w.baseEnvelope || !got->base || got->manifest.sequence != 42 ||
        got->state.anchor.digest != w.baseDigest) {
        fault("a head confirmed something other than the stored base catalog", env);
    }
}

void index(std::string_view env) {
    World& w = world();
    auto idx = verifyPackIndex(*w.in, env, 50, kDigest);
    if (!idx) {
        refused(idx.error(), env);
        return;
    }
    if (idx->schema != 1 || idx->channel != "orvel" || !idx->anchor.valid() || idx->anchor.sequence > 50 ||
        (idx->anchor.sequence == 50 && idx->anchor.digest != kDigest) || idx->expires_at <= kNow ||
        idx->packs.empty()) {
        fault("a pack index outside its header rules", env);
    }
    std::set<std::string> seen;
    for (const pack& p : idx->packs) {
        if (!lowerHexDigest(p.sha256) || !seen.insert(p.sha256).second || p.size < 1 || !w.in->origin(p.url) ||
            !base::endsWith(p.url, "/packs/" + p.sha256 + ".tar.gz")) {
            fault("a pack outside the rules", env);
        }
    }
    auto encoded = json(*idx);
    if (!encoded) fault("an accepted index does not encode", env);
    auto again = verifyPackIndex(*w.in, sign(kPackIndexTag, *encoded), 50, kDigest);
    if (!again) fault("an index signed again from its encoding is refused", *encoded);
    auto twice = json(*again);
    if (!twice || *twice != *encoded) fault("an index signed again from its encoding differs", *encoded);
}

void writeSeeds(const char* folder) {
    World& w = world();
    std::filesystem::path dir(folder);
    std::filesystem::create_directories(dir);
    auto put = [&](const std::string& name, char mode, std::string_view rest) {
        std::ofstream(dir / name, std::ios::binary) << mode << rest;
    };
    const std::string head = R"({"schema":1,"channel":"orvel","sequence":42,"digest":")" + w.baseDigest +
                             R"(","envelope_sha256":")" + sha256Hex(w.baseEnvelope) + R"(","envelope_size":)" +
                             std::to_string(w.baseEnvelope.size()) + R"(,"expires_at":1702000000})";
    const std::string index = R"({"schema":1,"channel":"orvel","sequence":49,"digest":")" + std::string(64, 'c') +
                              R"(","expires_at":1702000000,"packs":[{"url":"https://o.example/packs/)" + kDigest +
                              R"(.tar.gz","sha256":")" + kDigest + R"(","size":1000}]})";
    put("catalog-signed", 0, w.baseEnvelope);
    put("head-signed", 1, sign(kReleaseHeadTag, head));
    put("index-signed", 2, sign(kPackIndexTag, index));
    put("catalog-payload", 3, kBaseCatalog);
    put("head-payload", 4, head);
    put("index-payload", 5, index);
    // Each kind's seed is accepted, or the run would start from refusals only.
    if (!verifyCatalog(w.baseEnvelope, w.pub, {.now = kNow})) fault("the catalog seed is refused", w.baseEnvelope);
    w.origin->body = sign(kReleaseHeadTag, head);
    if (!w.in->matchReleaseHead(base::Context::background(w.clock), kCatalogURL))
        fault("the head seed is refused", head);
    if (!verifyPackIndex(*w.in, sign(kPackIndexTag, index), 50, kDigest)) fault("the index seed is refused", index);
    std::exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("FUZZ_WRITE_SEEDS")) writeSeeds(folder);
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0: catalog(rest); break;
        case 1: head(rest); break;
        case 2: index(rest); break;
        case 3: catalog(sign(kCatalogTag, rest)); break;
        case 4: head(sign(kReleaseHeadTag, rest)); break;
        case 5: index(sign(kPackIndexTag, rest)); break;
    }
    return 0;
}

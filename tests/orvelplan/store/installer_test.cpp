#include "orvelplan/store/installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include "base/encoding.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/fake_http.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using namespace orvelplan::testing;
using namespace orvelplan::testsupport;
using base::errUpdateRejected;

using TempFolder = ::testsupport::TempDir;

const std::vector<std::string> kOrigins = {"https://cdn.example", "https://cdn.example:8443"};

Installer openIn(const TempFolder& dir, std::shared_ptr<FakeHTTP> http = nullptr) {
    PublicKey pub = testPublic();
    auto in = OpenSlotInstaller(dir.path(), pub, kOrigins, [](std::string_view p) { return SafePath(p); });
    EXPECT_TRUE(in) << in.error().text();
    if (http) in->Options.HTTP = http;
    return std::move(*in);
}

TEST(InstallerCounters, MergeAddsEachCountToItsOwn) {
    struct Case {
        const char* name;
        InstallerCounters into, from, want;
    };
    const Case cases[] = {
        {"nothing into nothing", {}, {}, {}},
        {"into nothing", {}, {5, 2, 3, 4}, {5, 2, 3, 4}},
        {"nothing into counts", {7, 1, 2, 9}, {}, {7, 1, 2, 9}},
        {"each to its own", {1, 10, 100, 1000}, {2, 20, 200, 2000}, {3, 30, 300, 3000}},
        {"bytes beyond 32 bits",
         {std::int64_t{1} << 40, 3, 0, 0},
         {std::int64_t{1} << 40, 4, 0, 0},
         {std::int64_t{1} << 41, 7, 0, 0}},
    };
    for (const Case& c : cases) {
        InstallerCounters got = c.into;
        got.merge(c.from);
        EXPECT_EQ(got.HashBytes, c.want.HashBytes) << c.name;
        EXPECT_EQ(got.CacheHits, c.want.CacheHits) << c.name;
        EXPECT_EQ(got.TrustedFiles, c.want.TrustedFiles) << c.name;
        EXPECT_EQ(got.VerifiedFiles, c.want.VerifiedFiles) << c.name;
    }
}

TEST(OpenSlotInstaller, MakesStoreAndParsesOrigins) {
    TempFolder dir;
    Installer in = openIn(dir);
    EXPECT_TRUE(fs::is_directory(dir.path() / ".update"));
#ifndef _WIN32
    EXPECT_EQ(fs::status(dir.path() / ".update").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    EXPECT_TRUE(in.Options.Origins.contains("https://cdn.example"));
    EXPECT_TRUE(in.origin("https://cdn.example/r40/a.dat"));
    EXPECT_FALSE(in.origin("https://cdn.example:443/r40/a.dat"));  // another origin
    EXPECT_TRUE(in.origin("https://cdn.example:8443/a"));
    in.Close();
    EXPECT_FALSE(in.Root.isOpen());
}

TEST(OpenSlotInstaller, Refusals) {
    struct Case {
        const char* name;
        std::vector<std::string> origins;
        bool ok;
        std::string named = "";  // the entry a refusal names, for whoever configured the list
    };
    const Case cases[] = {
        {"capital scheme", {"HTTPS://cdn.example"}, true},
        {"trailing slash", {"https://cdn.example/"}, false, "\"https://cdn.example/\""},
        {"path", {"https://cdn.example/r"}, false, "\"https://cdn.example/r\""},
        {"query", {"https://cdn.example?"}, false, "\"https://cdn.example?\""},
        {"fragment", {"https://cdn.example#a"}, false, "\"https://cdn.example#a\""},
        {"user", {"https://u@cdn.example"}, false, "\"https://u@cdn.example\""},
        {"http", {"http://cdn.example"}, false, "\"http://cdn.example\""},
        {"one bad entry spoils the list", {"https://cdn.example", "ftp://x"}, false, "\"ftp://x\""},
    };
    PublicKey pub = testPublic();
    for (const auto& c : cases) {
        TempFolder dir;
        auto in = OpenSlotInstaller(dir.path(), pub, c.origins, nullptr);
        EXPECT_EQ(in.has_value(), c.ok) << c.name;
        if (!in) {
            EXPECT_TRUE(in.error().is(errUpdateRejected)) << c.name;
            EXPECT_NE(in.error().text().find("origen " + c.named), std::string::npos) << c.name << ": "
                                                                                       << in.error().text();
        } else {
            EXPECT_TRUE(in->Options.Origins.contains("https://cdn.example")) << c.name;
        }
    }
    TempFolder dir;
    EXPECT_TRUE(OpenSlotInstaller(dir.path(), std::span<const std::uint8_t>(pub.data(), 31), kOrigins, nullptr)
                    .error()
                    .is(errUpdateRejected));
    dir.put(".update", "no soy una carpeta");
    EXPECT_TRUE(OpenSlotInstaller(dir.path(), pub, kOrigins, nullptr).error().is(errUpdateRejected));
}

TEST(Installer, StateDocumentSize) {
    TempFolder dir;
    Installer in = openIn(dir);
    std::string doc = "{\"sequence\":3,\"digest\":\"" + std::string(64, 'a') + "\"}";
    dir.put(".update/highest.json", doc + std::string(4096 - doc.size(), ' '));  // exactly 4096
    auto a = in.anchor();
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->sequence, 3);
    dir.put(".update/highest.json", doc + std::string(4097 - doc.size(), ' '));
    EXPECT_TRUE(in.anchor().error().is(errUpdateRejected));
}

TEST(Installer, CurrentRules) {
    const std::string d = std::string(64, 'd'), e = std::string(64, 'e');
    struct Case {
        const char* name;
        std::string doc;  // empty: no file
        std::string want;  // "none", "ok", "rejected", "lab"
    };
    const Case cases[] = {
        {"missing", "", "none"},
        {"active", "{\"schema\":2,\"release\":\".\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d + "\"}}", "ok"},
        {"with hold", "{\"schema\":2,\"release\":\".\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d +
                          "\"},\"hold\":{\"sequence\":8,\"digest\":\"" + e + "\"}}", "ok"},
        {"trailing blanks", "{\"schema\":2,\"release\":\".\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d + "\"}}\r\n ",
         "ok"},
        {"hold older", "{\"schema\":2,\"release\":\".\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d +
                           "\"},\"hold\":{\"sequence\":6,\"digest\":\"" + e + "\"}}", "rejected"},
        {"schema 1", "{\"schema\":1,\"release\":\".\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d + "\"}}", "rejected"},
        {"release elsewhere", "{\"schema\":2,\"release\":\"x\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d + "\"}}",
         "rejected"},
        {"sequence 0", "{\"schema\":2,\"release\":\".\",\"anchor\":{\"sequence\":0,\"digest\":\"" + d + "\"}}", "rejected"},
        {"digest upper", "{\"schema\":2,\"release\":\".\",\"anchor\":{\"sequence\":7,\"digest\":\"" + std::string(64, 'D') +
                             "\"}}", "rejected"},
        {"second value", "{\"schema\":2,\"release\":\".\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d + "\"}}{}",
         "rejected"},
        {"repeated member nested", "{\"schema\":2,\"release\":\".\",\"anchor\":{\"sequence\":7,\"sequence\":7,\"digest\":\"" +
                                       d + "\"}}", "rejected"},
        {"unknown member", "{\"schema\":2,\"release\":\".\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d + "\"},\"x\":1}",
         "rejected"},
        {"older layout", "{\"release\":\".update/releases/7-" + d + "\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d + "\"}}",
         "lab"},
        {"older layout repaired", "{\"schema\":0,\"release\":\".update/releases/7-" + d +
                                      "-repair-0123456789abcdef\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d + "\"}}",
         "lab"},
        {"older layout, other anchor", "{\"release\":\".update/releases/8-" + d +
                                           "\",\"anchor\":{\"sequence\":7,\"digest\":\"" + d + "\"}}", "rejected"},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        Installer in = openIn(dir);
        if (!c.doc.empty()) dir.put(".update/active.json", c.doc);
        auto got = in.Current();
        std::string verdict = !got                                     ? (got.error().is(base::errLabSchema) ? "lab"
                                                                          : got.error().sameAs(errUpdateRejected) ? "rejected"
                                                                                                                  : got.error().text())
                              : *got ? "ok"
                                     : "none";
        EXPECT_EQ(verdict, c.want) << c.name;
        if (got && *got) {
            EXPECT_EQ((*got)->release, ".");
            EXPECT_EQ((*got)->anchor, (Anchor{7, d})) << c.name;
        }
    }
}

TEST(Installer, HighestAnchor) {
    TempFolder dir;
    Installer in = openIn(dir);
    auto none = in.anchor();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, Anchor{});
    dir.put(".update/highest.json", "{\"sequence\":0,\"digest\":\"" + std::string(64, 'a') + "\"}");
    EXPECT_TRUE(in.anchor().error().is(errUpdateRejected));
}

TEST(Installer, WriteReplacesAtomically) {
    TempFolder dir;
    Installer in = openIn(dir);
    dir.put(".update/highest.json.tmp", "resto de una escritura interrumpida");
    slotState s{2, ".", Anchor{9, std::string(64, 'f')}, std::nullopt};
    ASSERT_FALSE(in.json(".update/active.json", s));
    EXPECT_EQ(dir.get(".update/active.json"),
              "{\"schema\":2,\"release\":\".\",\"anchor\":{\"sequence\":9,\"digest\":\"" + std::string(64, 'f') + "\"}}");
    ASSERT_FALSE(in.json(".update/highest.json", s.anchor));
    EXPECT_FALSE(fs::exists(dir.path() / ".update/highest.json.tmp"));
    auto back = in.currentState();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, s);
    s.hold = Anchor{10, std::string(64, 'e')};
    ASSERT_FALSE(in.json(".update/active.json", s));
    EXPECT_EQ(**in.currentState(), s);
}

TEST(Installer, HardLinkedStateFileRefused) {
    TempFolder dir;
    Installer in = openIn(dir);
    dir.put(".update/highest.json", "{\"sequence\":3,\"digest\":\"" + std::string(64, 'a') + "\"}");
    std::error_code ec;
    fs::create_hard_link(dir.path() / ".update/highest.json", dir.path() / "otro.json", ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    EXPECT_TRUE(in.anchor().error().is(errUpdateRejected));
    EXPECT_TRUE(in.write(".update/highest.json", "{}").is(errUpdateRejected));
    EXPECT_EQ(dir.get("otro.json").substr(0, 13), "{\"sequence\":3");  // the other name is untouched
}

TEST(Installer, FetchRules) {
    TempFolder dir;
    auto http = std::make_shared<FakeHTTP>();
    Installer in = openIn(dir, http);
    http->answers["https://cdn.example/ok"] = {200, std::string(2500, 'x')};
    http->answers["https://cdn.example/404"] = {404, "no"};
    http->answers["https://cdn.example/down"] = {200, "", true};
    base::Context bg = base::Context::background();
    auto ok = in.fetch(bg, "https://cdn.example/ok", 2500, std::chrono::seconds(5));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2500u);
    EXPECT_EQ(http->cacheControl, "no-cache");
    EXPECT_TRUE(in.fetch(bg, "https://cdn.example/ok", 2499, std::chrono::seconds(5)).error().is(errUpdateRejected));
    EXPECT_TRUE(in.fetch(bg, "https://cdn.example/404", 100, std::chrono::seconds(5)).error().is(errUpdateRejected));
    EXPECT_TRUE(in.fetch(bg, "https://cdn.example/down", 100, std::chrono::seconds(5)).error().is(errUpdateRejected));
    std::size_t before = http->requests.size();
    EXPECT_TRUE(in.fetch(bg, "https://otro.example/ok", 100, std::chrono::seconds(5)).error().is(errUpdateRejected));
    EXPECT_TRUE(in.fetch(bg, "https://cdn.example/ok?x=1", 100, std::chrono::seconds(5)).error().is(errUpdateRejected));
    EXPECT_EQ(http->requests.size(), before);  // refused without a request
    auto scope = base::withCancel(bg);
    base::Error why = base::Error::make("cierre");
    scope.cancel(why);
    auto cancelled = in.fetch(scope.ctx, "https://cdn.example/down", 100, std::chrono::seconds(5));
    EXPECT_TRUE(cancelled.error().is(why));
}

TEST(Installer, FetchFromRealServerRefusesRedirect) {
    TestCA ca("CA de prueba de instalador");
    Identity id = ca.issue();
    TempFile caFile("vuro-inst-ca", ca.pem());
    std::atomic<int> targetHits{0};
    TlsServer target(id, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            ++targetHits;
            if (!c.write(httpResponse(200, "otro"))) return;
        }
    });
    TlsServer server(id, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            bool head = req.target == "/.release.head.json";
            std::string extra = head ? "Location: " + target.url("/.release.head.json") + "\r\n" : "";
            if (!c.write(head ? httpResponse(302, "", extra) : httpResponse(200, "catalogo"))) return;
        }
    });
    TempFolder dir;
    PublicKey pub = testPublic();
    std::vector<std::string> origins = {server.origin(), target.origin()};
    OpenOptions opts;
    opts.http.caFile = caFile.path();
    auto in = OpenSlotInstaller(dir.path(), pub, origins, nullptr, opts);
    ASSERT_TRUE(in) << in.error().text();
    base::Context bg = base::Context::background();
    auto body = in->fetch(bg, server.url("/.release.json"), 100, std::chrono::seconds(5));
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, "catalogo");
    EXPECT_TRUE(in->fetch(bg, server.url("/.release.head.json"), 100, std::chrono::seconds(5)).error().is(errUpdateRejected));
    EXPECT_EQ(target.accepted(), 0);
    EXPECT_EQ(targetHits.load(), 0);
}

Manifest headManifest() {
    Manifest m = sampleManifest();
    m.files[2].url = "https://cdn.example/r40/data/maps/a.dat";  // ":443" would be another origin
    return m;
}

// An origin publishing a catalog and its head, and a folder that may hold it.
struct HeadFixture {
    TempFolder dir;
    std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
    Installer in = openIn(dir, http);
    Manifest m = headManifest();
    std::string env = signManifest(m);
    Anchor anchor{m.sequence, sha256Hex(*json(m))};
    releaseHead head{1, "orvel", anchor, sha256Hex(env), static_cast<std::int64_t>(env.size()), m.expires_at};
    const std::string catalogURL = "https://cdn.example/.release.json";

    HeadFixture() { in.Options.Now = &clock; }
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};

    void publish() { http->answers["https://cdn.example/.release.head.json"] = {200, signPayload(*json(head), kReleaseHeadTag)}; }
    void activate() {
        dir.put(".update/active.json", *json(slotState{2, ".", anchor, std::nullopt}));
        dir.put(".update/catalogs/" + anchor.digest + ".json", env);
    }
    std::optional<storedCatalog> match() { return in.matchReleaseHead(base::Context::background(), catalogURL); }
};

TEST(ReleaseHead, ConfirmsActiveRelease) {
    HeadFixture f;
    f.activate();
    f.publish();
    auto got = f.match();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->base);
    EXPECT_EQ(got->bytes, f.env);
    EXPECT_EQ(got->manifest.files, f.m.files);
    EXPECT_EQ(got->state.anchor, f.anchor);
}

TEST(ReleaseHead, ConfirmsBaseWhenNothingActive) {
    HeadFixture f;
    f.dir.put(".update/base.release.json", f.env);
    f.publish();
    auto got = f.match();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->base);
    EXPECT_EQ(got->state, (slotState{2, ".", f.anchor, std::nullopt}));
}

TEST(ReleaseHead, AnyDoubtMeansFullCatalog) {
    struct Case {
        const char* name;
        std::function<void(HeadFixture&)> bend;
    };
    const std::vector<Case> cases = {
        {"nothing active, no base", [](HeadFixture& f) {
             f.dir.put(".update/catalogs/x.json", "");
             f.publish();
         }},
        {"newer release", [](HeadFixture& f) {
             f.activate();
             f.head.anchor.sequence = 41;
             f.publish();
         }},
        {"same size, other digest", [](HeadFixture& f) {
             f.activate();
             f.head.envelope_sha256 = std::string(64, '0');
             f.publish();
         }},
        {"other size", [](HeadFixture& f) {
             f.activate();
             f.head.envelope_size += 1;
             f.publish();
         }},
        {"expired head", [](HeadFixture& f) {
             f.activate();
             f.head.expires_at = kNow;
             f.publish();
         }},
        {"head below highest", [](HeadFixture& f) {
             f.activate();
             f.dir.put(".update/highest.json", *json(Anchor{41, std::string(64, 'a')}));
             f.publish();
         }},
        {"head equal to highest with another digest", [](HeadFixture& f) {
             f.activate();
             f.dir.put(".update/highest.json", *json(Anchor{40, std::string(64, 'a')}));
             f.publish();
         }},
        {"head signed as a catalog", [](HeadFixture& f) {
             f.activate();
             f.http->answers["https://cdn.example/.release.head.json"] = {200, signPayload(*json(f.head))};
         }},
        {"head expiry differs from the catalog's", [](HeadFixture& f) {
             f.activate();
             f.head.expires_at -= 1;
             f.publish();
         }},
        {"head not published", [](HeadFixture& f) { f.activate(); }},
        {"refused active document", [](HeadFixture& f) {
             f.activate();
             f.dir.put(".update/active.json", "{}");
             f.publish();
         }},
    };
    for (const auto& c : cases) {
        HeadFixture f;
        c.bend(f);
        EXPECT_FALSE(f.match()) << c.name;
    }
}

TEST(ReleaseHead, CatalogURLMustBeTheRootDocument) {
    for (const char* url : {"https://cdn.example/.release.json?", "https://cdn.example/r/.release.json",
                            "https://cdn.example/.release.json?v=1", "https://cdn.example/%2erelease.json"}) {
        HeadFixture f;
        f.activate();
        f.publish();
        EXPECT_FALSE(f.in.matchReleaseHead(base::Context::background(), url)) << url;
        for (const auto& r : f.http->requests) EXPECT_EQ(r.find(".release.head.json"), std::string::npos) << url;
    }
}

TEST(Installer, SignedManifestAndSlotCatalog) {
    HeadFixture f;
    f.activate();
    auto bytes = f.in.signedManifest(".update/catalogs/" + f.anchor.digest + ".json");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, f.env);
    EXPECT_TRUE(f.in.signedManifest(".update/catalogs/nada.json").error().is(base::errNotFound));
    // a URL outside the origins or a path the caller does not manage spoils the catalog
    Manifest m = f.m;
    m.files[1].url = "https://otro.example/a";
    EXPECT_TRUE(f.in.slotCatalog(signManifest(m), 0, true, false, nullptr).error().is(errUpdateRejected));
    f.in.Options.Allow = [](std::string_view p) { return p != "Vuro.exe"; };
    EXPECT_TRUE(f.in.slotCatalog(f.env, 0, true, false, nullptr).error().is(errUpdateRejected));
    f.in.Options.Allow = nullptr;
    EXPECT_TRUE(f.in.slotCatalog(f.env, 0, true, false, nullptr).error().is(errUpdateRejected));
}

}  // namespace
}  // namespace orvelplan

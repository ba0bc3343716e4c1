#include "orvelplan/fresh/fresh_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/published_release.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using namespace orvelplan::testing;
using base::errUpdateRejected;
using orvelplan::testsupport::httpResponse;

const orvelplan::testsupport::TestCA& testCA() {
    static const orvelplan::testsupport::TestCA ca("CA de prueba de instalacion");
    return ca;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

struct Seen {
    std::string target;
    std::string range;
    long status = 0;
};

// An update origin on the loopback interface serving a folder, with ranges
// ("bytes=N-") as a static web server answers them; override answers a
// target with a status of the test's choice.
struct Origin {
    ::testsupport::TempDir docroot{"vuro-origin"};
    orvelplan::testsupport::TempFile caFile{"vuro-fresh-ca", testCA().pem()};
    std::mutex mu;
    std::vector<Seen> seen;
    std::map<std::string, long> override;
    std::string stall;  // this target sends its head and 10 bytes, then nothing more
    orvelplan::testsupport::TlsServer server{testCA().issue(), [this](orvelplan::testsupport::Conn& c) {
                                                 orvelplan::testsupport::HttpRequest req;
                                                 while (c.readRequest(req)) {
                                                     std::string out = answer(req);
                                                     if (!stall.empty() && req.target == stall) {
                                                         const std::size_t head = out.find("\r\n\r\n") + 4;
                                                         c.write(out.substr(0, head + 10));
                                                         while (c.pause(10)) {
                                                         }
                                                         return;
                                                     }
                                                     if (!c.write(out)) return;
                                                 }
                                             }};

    std::string answer(const orvelplan::testsupport::HttpRequest& req) {
        const std::string range = req.header("Range");
        long status = 404;
        bool forced = false;
        std::string out;
        {
            std::lock_guard lock(mu);
            if (auto it = override.find(req.target); it != override.end()) {
                status = it->second;
                forced = true;
            }
        }
        const fs::path file = docroot.path() / req.target.substr(1);
        if (forced) {
            out = httpResponse(static_cast<int>(status), "");
        } else if (req.target.find("..") == std::string::npos && fs::is_regular_file(file)) {
            const std::string body = ::testsupport::readAll(file);
            std::size_t from = 0;
            if (range.starts_with("bytes=") && range.ends_with("-")) {
                from = std::stoul(range.substr(6, range.size() - 7));
            }
            if (from > 0 && from < body.size()) {
                status = 206;
                out = httpResponse(206, std::string_view(body).substr(from),
                                   "Content-Range: bytes " + std::to_string(from) + "-" +
                                       std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n");
            } else {
                status = 200;
                out = httpResponse(200, body);
            }
        } else {
            out = httpResponse(404, "no");
        }
        std::lock_guard lock(mu);
        seen.push_back({req.target, range, status});
        return out;
    }

    std::string url(std::string_view path) const { return server.url(path); }
    int count(std::string_view target) {
        std::lock_guard lock(mu);
        return static_cast<int>(
            std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.target == target; }));
    }
    std::vector<Seen> requests() {
        std::lock_guard lock(mu);
        return seen;
    }
};

const std::string kFileOrigin = "https://127.0.0.1:8443";

// The release of these tests: two packs, one content at two paths, the
// launcher and orvel.ini in the catalog (and in a pack) too.
struct Release {
    ::testsupport::TempDir sources{"vuro-fuentes"};
    ::testsupport::PublishedRelease pub;
    std::map<std::string, std::string> content;  // by catalog path

    // changed: paths whose content differs from the usual one (a newer release).
    Release(Origin& o, std::int64_t sequence = 40, const std::map<std::string, std::string>& changed = {}) {
        const std::string a = randomBytes(50000, 1);
        std::vector<std::pair<std::string, std::string>> files = {
            {"Vuro.exe", "lanzador del catalogo"},
            {"orvel.ini", "[catalogo]\nmodo=otro\n"},
            {"data/a.dat", a},
            {"data/copia/a2.dat", a},
            {"data/b.dat", randomBytes(30000, 2)},
            {"quorin/config.ini", "[juego]\nventana=1\n"},
            {"data/vacio.dat", ""},
        };
        for (auto& [path, text] : files) {
            if (auto it = changed.find(path); it != changed.end()) text = it->second;
        }
        std::vector<::testsupport::ReleaseSource> src;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string name = "f" + std::to_string(i);
            sources.put(name, files[i].second);
            src.push_back({files[i].first, sources.path() / name});
            content[files[i].first] = files[i].second;
        }
        std::string err = ::testsupport::publishRelease(o.docroot.path(), src, {{0, 1, 2, 3}, {4, 5, 6}}, testKey(),
                                                        kFileOrigin, o.server.origin(), sequence, kNow, pub);
        EXPECT_EQ(err, "");
    }
    std::string packTarget(std::size_t i) const { return "/packs/" + pub.index.packs.at(i).sha256 + ".tar.gz"; }
    void resign(Origin& o) { EXPECT_EQ(::testsupport::signIndex(o.docroot.path(), testKey(), pub), ""); }
};

// A fresh game folder: the launcher and orvel.ini of the installation kit.
struct Folder {
    ::testsupport::TempDir dir{"vuro-fresh"};
    Installer in;
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
    std::mutex mu;
    std::vector<std::string> phases;
    std::vector<std::array<std::int64_t, 4>> reports;

    explicit Folder(Origin& o) {
        dir.put("Vuro.exe", "lanzador del kit");
        dir.put("orvel.ini", "[kit]\nmodo=mio\n");
        open(o);
    }
    void open(Origin& o) {
        OpenOptions opts;
        opts.http.caFile = o.caFile.path();
        std::vector<std::string> origins = {o.server.origin(), kFileOrigin};
        auto opened = OpenSlotInstaller(
            dir.path(), testPublic(), origins, [](std::string_view p) { return SafePath(p); }, opts);
        ASSERT_TRUE(opened) << opened.error().text();
        in = std::move(*opened);
        in.Options.Now = &clock;
        in.Options.retryDelay = [](int) { return std::chrono::nanoseconds(0); };
        in.Options.UpdatePhase = [this](std::string_view p) {
            std::lock_guard lock(mu);
            phases.emplace_back(p);
        };
        in.Options.InstallProgress = [this](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
            std::lock_guard lock(mu);
            reports.push_back({a, b, c, d});
        };
    }
    base::Error run(Origin& o) { return InstallFromOrigin(in, base::Context::background(), o.url("/.release.json")); }
    bool has(std::string_view phase) {
        std::lock_guard lock(mu);
        return std::find(phases.begin(), phases.end(), phase) != phases.end();
    }
    std::optional<freshState> fresh() {
        auto f = readFresh(in);
        EXPECT_TRUE(f) << f.error().text();
        return f ? *f : std::nullopt;
    }
};

// Every catalog file placed with its content, except the kit's own launcher
// and orvel.ini, which stay as they were.
void expectInstalled(Folder& f, const Release& r) {
    for (const auto& [path, text] : r.content) {
        if (path == "Vuro.exe") {
            EXPECT_EQ(f.dir.get(path), "lanzador del kit");
        } else if (path == "orvel.ini") {
            EXPECT_EQ(f.dir.get(path), "[kit]\nmodo=mio\n");
        } else {
            ASSERT_TRUE(fs::exists(f.dir.path() / path)) << path;
            EXPECT_TRUE(f.dir.get(path) == text) << path;
        }
    }
}

TEST(FreshInstall, InstallsFromPacks) {
    Origin o;
    Release r(o);
    Folder f(o);
    base::Error err = f.run(o);
    ASSERT_FALSE(err) << err.text();
    expectInstalled(f, r);

    EXPECT_EQ(f.dir.get(".update/base.release.json"), r.pub.catalogEnvelope);
    auto fresh = f.fresh();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->complete);
    EXPECT_TRUE(fresh->done.empty());
    EXPECT_EQ(fresh->anchor, r.pub.anchor);
    EXPECT_NE(f.dir.get(".update/fresh.json").find("\"done\":[]"), std::string::npos);
    auto highest = f.in.anchor();
    ASSERT_TRUE(highest);
    EXPECT_EQ(*highest, r.pub.anchor);
    EXPECT_FALSE(fs::exists(f.dir.path() / ".update/packs"));
    EXPECT_TRUE(f.has("instalacion"));
    EXPECT_TRUE(f.has("paquetes"));
    EXPECT_EQ(o.count(r.packTarget(0)), 1);
    EXPECT_EQ(o.count(r.packTarget(1)), 1);

    // Measurements let the update that follows accept the files unread.
    measurementCache cache = loadMeasurements(f.in, store::kMeasurements, ".");
    for (const char* path : {"./data/a.dat", "./data/copia/a2.dat", "./data/b.dat", "./data/vacio.dat"}) {
        const measurement* m = cache.find(path);
        ASSERT_NE(m, nullptr) << path;
        EXPECT_EQ(m->sha256, sha256Hex(r.content.at(path + 2))) << path;
        EXPECT_FALSE(m->trusted) << path;
    }
    EXPECT_EQ(cache.find("./Vuro.exe"), nullptr);

    // The last report: 5 of the 6 files to place (orvel.ini stays), every byte.
    ASSERT_FALSE(f.reports.empty());
    const std::int64_t total = r.pub.index.packs[0].size + r.pub.index.packs[1].size;
    EXPECT_EQ(f.reports.front(), (std::array<std::int64_t, 4>{0, 6, 0, total}));
    EXPECT_EQ(f.reports.back(), (std::array<std::int64_t, 4>{5, 6, total, total}));

    // Once complete, a new start only reports the phase.
    f.phases.clear();
    const std::size_t before = o.requests().size();
    err = f.run(o);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(f.phases, std::vector<std::string>{"instalacion"});
    EXPECT_EQ(o.requests().size(), before);
}

TEST(FreshInstall, StateTable) {
    struct Case {
        const char* name;
        std::function<void(Folder&, Release&)> setup;
        bool installs;  // the catalog is downloaded
        std::optional<base::Error> is;
    } cases[] = {
        {"carpeta nueva", [](Folder&, Release&) {}, true, std::nullopt},
        {"interrumpida",
         [](Folder& f, Release& r) {
             f.dir.put(".update/fresh.json", *json(freshState{1, r.pub.anchor, {}, false}));
         },
         true, std::nullopt},
        {"interrumpida, escrita sin registro de lo escrito",
         [](Folder& f, Release& r) {
             f.dir.put(".update/fresh.json", R"({"schema":1,"anchor":{"sequence":)" +
                                                 std::to_string(r.pub.anchor.sequence) + R"(,"digest":")" +
                                                 r.pub.anchor.digest + R"("},"done":[],"complete":false})");
         },
         true, std::nullopt},
        {"completa",
         [](Folder& f, Release& r) {
             f.dir.put(".update/fresh.json", *json(freshState{1, r.pub.anchor, {}, true}));
             f.dir.put(".update/base.release.json", r.pub.catalogEnvelope);
         },
         false, std::nullopt},
        {"activa",
         [](Folder& f, Release& r) {
             f.dir.put(".update/active.json", *json(slotState{2, ".", r.pub.anchor, std::nullopt}));
         },
         false, std::nullopt},
        {"activa con estado nuevo",
         [](Folder& f, Release& r) {
             f.dir.put(".update/fresh.json", *json(freshState{1, r.pub.anchor, {}, false}));
             f.dir.put(".update/active.json", *json(slotState{2, ".", r.pub.anchor, std::nullopt}));
         },
         false, std::nullopt},
        {"no nueva", [](Folder& f, Release& r) { f.dir.put(".update/base.release.json", r.pub.catalogEnvelope); },
         false, std::nullopt},
        {"archivo extra", [](Folder& f, Release&) { f.dir.put("Thumbs.db", "x"); }, false,
         base::errFreshNeedsEmptyFolder},
        {"carpeta extra", [](Folder& f, Release&) { fs::create_directories(f.dir.path() / "data"); }, false,
         base::errFreshNeedsEmptyFolder},
        {"almacen con otros archivos", [](Folder& f, Release&) { f.dir.put(".update/x", ""); }, true, std::nullopt},
        {"diario abierto", [](Folder& f, Release&) { f.dir.put(".update/journal.json", "{}"); }, false,
         errUpdateRejected},
        {"estado nuevo con otro esquema",
         [](Folder& f, Release& r) {
             f.dir.put(".update/fresh.json", *json(freshState{2, r.pub.anchor, {}, false}));
         },
         false, errUpdateRejected},
        {"estado nuevo con resumen en mayusculas",
         [](Folder& f, Release& r) {
             f.dir.put(".update/fresh.json", *json(freshState{1, r.pub.anchor, {std::string(64, 'A')}, false}));
         },
         false, errUpdateRejected},
        {"estado nuevo ilegible", [](Folder& f, Release&) { f.dir.put(".update/fresh.json", "{\"schema\":1,"); }, false,
         errUpdateRejected},
    };
    for (const Case& c : cases) {
        Origin o;
        Release r(o);
        Folder f(o);
        c.setup(f, r);
        base::Error err = f.run(o);
        if (c.is) {
            EXPECT_TRUE(err.is(*c.is)) << c.name << ": " << err.text();
        } else {
            EXPECT_FALSE(err) << c.name << ": " << err.text();
        }
        EXPECT_EQ(o.count("/.release.json"), c.installs ? 1 : 0) << c.name;
        if (c.installs && !err) expectInstalled(f, r);
        if (!c.installs) {
            EXPECT_FALSE(fs::exists(f.dir.path() / "data/a.dat")) << c.name;
        }
    }
}

TEST(FreshInstall, StrayFileTextIsTheSharedOne) {
    Origin o;
    Release r(o);
    Folder f(o);
    f.dir.put("desktop.ini", "");
    base::Error err = f.run(o);
    EXPECT_EQ(err.text(), "la instalacion nueva necesita una carpeta vacia con el launcher y orvel.ini");
    EXPECT_FALSE(fs::exists(f.dir.path() / ".update/fresh.json"));
}

TEST(FreshInstall, ResumesSkippingDonePacksAndUsingPartFiles) {
    Origin o;
    Release r(o);
    Folder f(o);
    const auto& p0 = r.pub.index.packs[0];
    const auto& p1 = r.pub.index.packs[1];
    f.dir.put(".update/fresh.json", *json(freshState{1, r.pub.anchor, {p0.sha256}, false}));
    const std::string pack1 = ::testsupport::readAll(o.docroot.path() / r.packTarget(1).substr(1));
    f.dir.put(store::packPart(p1.sha256), pack1.substr(0, 100));
    base::Error err = f.run(o);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(o.count(r.packTarget(0)), 0);
    auto reqs = o.requests();
    auto it = std::find_if(reqs.begin(), reqs.end(), [&](const Seen& s) { return s.target == r.packTarget(1); });
    ASSERT_NE(it, reqs.end());
    EXPECT_EQ(it->range, "bytes=100-");
    EXPECT_EQ(it->status, 206);
    // Only pack 1's files came; pack 0's come later from the ordinary update.
    EXPECT_EQ(f.dir.get("data/b.dat"), r.content.at("data/b.dat"));
    EXPECT_FALSE(fs::exists(f.dir.path() / "data/a.dat"));
    EXPECT_EQ(f.reports.front()[3], p1.size);
    EXPECT_EQ(f.reports.back()[2], p1.size);
    auto fresh = f.fresh();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->complete);
}

TEST(FreshInstall, PackFailures) {
    struct Case {
        const char* name;
        long status;   // for pack 0
        bool garbage;  // pack 0 replaced by other bytes of its size, index unchanged
        bool ok;
    } cases[] = {
        {"404", 404, false, true},
        {"dañado", 0, true, true},
        {"503", 503, false, false},
    };
    for (const Case& c : cases) {
        Origin o;
        Release r(o);
        Folder f(o);
        if (c.status) o.override[r.packTarget(0)] = c.status;
        if (c.garbage) {
            const fs::path p = o.docroot.path() / r.packTarget(0).substr(1);
            ::testsupport::writeAll(p, randomBytes(static_cast<std::size_t>(r.pub.index.packs[0].size), 9));
        }
        base::Error err = f.run(o);
        const std::string skipped = "paquete-omitido:" + r.pub.index.packs[0].sha256.substr(0, 12);
        auto fresh = f.fresh();
        ASSERT_TRUE(fresh) << c.name;
        if (c.ok) {
            EXPECT_FALSE(err) << c.name << ": " << err.text();
            EXPECT_TRUE(f.has(skipped)) << c.name;
            EXPECT_TRUE(fresh->complete) << c.name;
            EXPECT_EQ(f.dir.get("data/b.dat"), r.content.at("data/b.dat")) << c.name;
            EXPECT_FALSE(fs::exists(f.dir.path() / "data/a.dat")) << c.name;
        } else {
            EXPECT_TRUE(err.is(base::errCatalogDownload)) << c.name << ": " << err.text();
            EXPECT_NE(err.text().find("paquete http 503"), std::string::npos) << err.text();
            EXPECT_EQ(o.count(r.packTarget(0)), kPackAttempts) << c.name;
            EXPECT_FALSE(fresh->complete) << c.name;
            EXPECT_EQ(std::count(fresh->done.begin(), fresh->done.end(), r.pub.index.packs[0].sha256), 0);
            EXPECT_FALSE(fs::exists(f.dir.path() / ".update/base.release.json")) << c.name;
        }
    }
}

TEST(FreshInstall, WithoutUsableIndexGoesOnWithoutPacks) {
    struct Case {
        const char* name;
        std::function<void(Origin&, Release&)> bend;
        const char* phase;
    } cases[] = {
        {"sin indice", [](Origin& o, Release&) { fs::remove(o.docroot.path() / ".packs.json"); },
         "paquetes-sin-indice"},
        {"indice mas nuevo",
         [](Origin& o, Release& r) {
             r.pub.index.anchor.sequence += 1;
             r.resign(o);
         },
         "paquetes-indice-rechazado"},
        {"indice vencido",
         [](Origin& o, Release& r) {
             r.pub.index.expires_at = kNow;
             r.resign(o);
         },
         "paquetes-indice-rechazado"},
    };
    for (const Case& c : cases) {
        Origin o;
        Release r(o);
        c.bend(o, r);
        Folder f(o);
        base::Error err = f.run(o);
        ASSERT_FALSE(err) << c.name << ": " << err.text();
        EXPECT_TRUE(f.has(c.phase)) << c.name;
        EXPECT_FALSE(f.has("paquetes")) << c.name;
        EXPECT_EQ(o.count(r.packTarget(0)) + o.count(r.packTarget(1)), 0) << c.name;
        EXPECT_EQ(f.dir.get(".update/base.release.json"), r.pub.catalogEnvelope) << c.name;
        EXPECT_FALSE(fs::exists(f.dir.path() / "data/a.dat")) << c.name;
    }
}

TEST(FreshInstall, OlderIndexIsUsed) {
    Origin o;
    Release r(o);
    r.pub.index.anchor = Anchor{39, std::string(64, 'e')};
    r.resign(o);
    Folder f(o);
    base::Error err = f.run(o);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(f.has("paquetes-indice-rechazado"));
    expectInstalled(f, r);
}

TEST(FreshInstall, RefusalsBeforeAnyPack) {
    struct Case {
        const char* name;
        std::function<std::string(Folder&, Origin&, Release&)> setup;  // returns the catalog URL
        base::Error is;
    } cases[] = {
        {"origen no permitido",
         [](Folder&, Origin&, Release&) { return std::string("https://otro.example/.release.json"); },
         base::errCatalogDownload},
        {"catalogo ausente",
         [](Folder&, Origin& o, Release&) {
             fs::remove(o.docroot.path() / ".release.json");
             return o.url("/.release.json");
         },
         base::errCatalogDownload},
        {"catalogo mas viejo que el aceptado",
         [](Folder& f, Origin& o, Release&) {
             f.dir.put(".update/highest.json", *json(Anchor{41, std::string(64, 'f')}));
             return o.url("/.release.json");
         },
         errUpdateRejected},
        {"misma secuencia, otro resumen",
         [](Folder& f, Origin& o, Release&) {
             f.dir.put(".update/highest.json", *json(Anchor{40, std::string(64, 'f')}));
             return o.url("/.release.json");
         },
         errUpdateRejected},
        {"sin espacio",
         [](Folder& f, Origin& o, Release&) {
             f.in.Options.SpaceAvailable = []() -> base::Result<std::uint64_t> { return kFreshSpaceMargin; };
             return o.url("/.release.json");
         },
         base::errNoSpaceForUpdate},
        {"espacio desconocido",
         [](Folder& f, Origin& o, Release&) {
             f.in.Options.SpaceAvailable = []() -> base::Result<std::uint64_t> {
                 return base::fail(base::errPermission);
             };
             return o.url("/.release.json");
         },
         base::errNoSpaceForUpdate},
    };
    for (const Case& c : cases) {
        Origin o;
        Release r(o);
        Folder f(o);
        const std::string url = c.setup(f, o, r);
        base::Error err = InstallFromOrigin(f.in, base::Context::background(), url);
        EXPECT_TRUE(err.is(c.is)) << c.name << ": " << err.text();
        EXPECT_EQ(o.count(r.packTarget(0)), 0) << c.name;
        EXPECT_FALSE(fs::exists(f.dir.path() / ".update/base.release.json")) << c.name;
    }
}

TEST(FreshInstall, SpaceRuleCountsWorkersLargestPackAndMissingBytes) {
    for (std::uint64_t less : {1, 0}) {
        Origin o;
        Release r(o);
        std::int64_t largest = 0;
        for (const auto& p : r.pub.index.packs) largest = std::max(largest, p.size);
        std::uint64_t files = 0;
        for (const auto& file : r.pub.catalog.files) files += static_cast<std::uint64_t>(file.size);
        // Two pending packs: two workers.
        const std::uint64_t need = 2 * static_cast<std::uint64_t>(largest) + files + kFreshSpaceMargin;
        Folder f(o);
        f.in.Options.SpaceAvailable = [offered = need - less]() -> base::Result<std::uint64_t> { return offered; };
        base::Error err = f.run(o);
        if (less) {
            EXPECT_TRUE(err.is(base::errNoSpaceForUpdate)) << err.text();
        } else {
            EXPECT_FALSE(err) << err.text();
        }
    }
}

TEST(FreshInstall, FailurePointsResume) {
    for (const char* point : {"fresh-state", "pack-extract", "fresh-base"}) {
        Origin o;
        Release r(o);
        Folder f(o);
        f.in.Options.StageWorkers = 1;
        const base::Error crash = base::Error::make("caida simulada");
        f.in.Options.Fault = [&](std::string_view p) { return p == point ? crash : base::Error(); };
        base::Error err = f.run(o);
        EXPECT_TRUE(err.is(crash)) << point << ": " << err.text();
        auto fresh = f.fresh();
        ASSERT_TRUE(fresh) << point;
        EXPECT_FALSE(fresh->complete) << point;

        const int before0 = o.count(r.packTarget(0));
        const int before1 = o.count(r.packTarget(1));
        f.in.Options.Fault = nullptr;
        err = f.run(o);
        ASSERT_FALSE(err) << point << ": " << err.text();
        expectInstalled(f, r);
        fresh = f.fresh();
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->complete) << point;
        const std::string at(point);
        if (at == "pack-extract") {
            // Downloaded but not unpacked: taken from its part file, not fetched again.
            EXPECT_EQ(o.count(r.packTarget(0)), before0) << point;
        }
        if (at == "fresh-base") {
            // Every pack was done: only the base was missing.
            EXPECT_EQ(o.count(r.packTarget(0)), before0) << point;
            EXPECT_EQ(o.count(r.packTarget(1)), before1) << point;
        }
    }
}

TEST(FreshInstall, CancelledInstallationResumes) {
    Origin o;
    Release r(o);
    Folder f(o);
    f.in.Options.StageWorkers = 1;
    base::CancelScope scope = base::withCancel(base::Context::background());
    f.in.Options.InstallProgress = [&](std::int64_t, std::int64_t, std::int64_t bytes, std::int64_t) {
        if (bytes > 0) scope.cancel();
    };
    base::Error err = InstallFromOrigin(f.in, scope.ctx, o.url("/.release.json"));
    EXPECT_TRUE(err.is(base::errCanceled)) << err.text();
    auto fresh = f.fresh();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->complete);
    EXPECT_FALSE(fs::exists(f.dir.path() / ".update/base.release.json"));

    f.in.Options.InstallProgress = nullptr;
    err = f.run(o);
    ASSERT_FALSE(err) << err.text();
    expectInstalled(f, r);
}

TEST(FreshInstall, StallEndsWithTheWatchdog) {
    Origin o;
    Release r(o);
    Folder f(o);
    f.in.Options.StageWorkers = 1;
    o.stall = r.packTarget(0);
    std::atomic<bool> finished{false};
    base::Error err;
    std::thread run([&] {
        err = InstallFromOrigin(f.in, base::Context::background(f.clock), o.url("/.release.json"));
        finished = true;
    });
    // Time moves on only once the download hangs; every step is past the limit.
    for (int i = 0; i < 100 && !finished; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (o.count(o.stall) > 0) f.clock.advance(std::chrono::seconds(601));
    }
    run.join();
    EXPECT_TRUE(err.is(base::errUpdateStalled)) << err.text();
    EXPECT_EQ(err.text(), "actualizacion sin progreso");
    auto fresh = f.fresh();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->complete);
}

// Ending the work while the index downloads must not pass for an
// installation that found no index: the removal of the pack folder stops
// with the cause, so nothing is recorded as complete.
TEST(FreshInstall, CancelDuringIndexDownloadIsNotCompletion) {
    Origin o;
    Release r(o);
    Folder f(o);
    o.stall = "/.packs.json";
    base::CancelScope scope = base::withCancel(base::Context::background());
    base::Error err;
    std::thread run([&] { err = InstallFromOrigin(f.in, scope.ctx, o.url("/.release.json")); });
    for (int i = 0; i < 200 && o.count(o.stall) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    scope.cancel();
    run.join();
    EXPECT_TRUE(err.is(base::errCanceled)) << err.text();
    auto fresh = f.fresh();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->complete);
    EXPECT_FALSE(fs::exists(f.dir.path() / ".update/base.release.json"));
}

TEST(FreshInstall, MeasurementsSavedWhenAPackEndsAfter30Seconds) {
    for (bool late : {false, true}) {
        Origin o;
        Release r(o);
        Folder f(o);
        f.in.Options.StageWorkers = 1;
        if (late) {
            f.in.Options.InstallProgress = [&](std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
                f.clock.advance(std::chrono::seconds(31));
            };
        }
        // When the second pack is about to be unpacked, what does the document hold?
        int extracts = 0;
        bool savedEarly = false;
        f.in.Options.Fault = [&](std::string_view p) {
            if (p == "pack-extract" && ++extracts == 2) {
                measurementCache cache = loadMeasurements(f.in, store::kMeasurements, ".");
                savedEarly = cache.find("./data/a.dat") != nullptr;
            }
            return base::Error();
        };
        base::Error err = f.run(o);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(extracts, 2);
        EXPECT_EQ(savedEarly, late) << (late ? "pasados 30 s" : "antes de 30 s");
        // Saved at the end in any case.
        measurementCache cache = loadMeasurements(f.in, store::kMeasurements, ".");
        EXPECT_NE(cache.find("./data/b.dat"), nullptr);
    }
}

// The kit carries the catalog's own launcher and orvel.ini, so that the plan
// after the installation has nothing to download.
void kitLikeCatalog(Folder& f, const Release& r) {
    f.dir.put("Vuro.exe", r.content.at("Vuro.exe"));
    f.dir.put("orvel.ini", r.content.at("orvel.ini"));
}

// The first installation killed while its second pack is unpacked: the first
// pack is done, its files written, and (less than 30 seconds in) the
// measurement document not saved yet.
void killedAfterFirstPack(Folder& f, Origin& o) {
    f.in.Options.StageWorkers = 1;
    const base::Error crash = base::Error::make("caida simulada");
    int extracts = 0;
    f.in.Options.Fault = [&](std::string_view p) {
        return p == "pack-extract" && ++extracts == 2 ? crash : base::Error();
    };
    base::Error err = f.run(o);
    ASSERT_TRUE(err.is(crash)) << err.text();
    f.in.Options.Fault = nullptr;
    // A failure still saves the measurements on its way out; a kill would not have.
    fs::remove(f.dir.path() / std::string(store::kMeasurements));
    ASSERT_TRUE(fs::exists(f.dir.path() / "data/a.dat"));
}

// The plan that follows the installation, with the counters of its own.
prepareOutcome planAfter(Folder& f, Origin& o) {
    f.in.Counters = {};
    prepareOutcome out = PrepareSlotFromOrigin(f.in, base::Context::background(), o.url("/.release.json"));
    EXPECT_FALSE(out.err) << out.err.text();
    return out;
}

// What the installation wrote stays trusted unread, also when a kill lost its
// measurements; the kit's launcher and orvel.ini, which it never wrote, are
// hashed even though their sizes are the catalog's.
TEST(FreshInstall, PlanTrustsWhatTheInstallationWroteAndMeasuresTheKit) {
    Origin o;
    Release r(o);
    Folder f(o);
    kitLikeCatalog(f, r);
    killedAfterFirstPack(f, o);
    base::Error err = f.run(o);
    ASSERT_FALSE(err) << err.text();

    planAfter(f, o);
    const std::int64_t kit = static_cast<std::int64_t>(r.content.at("Vuro.exe").size() + r.content.at("orvel.ini").size());
    EXPECT_EQ(f.in.Counters.HashBytes, kit) << "only the kit's own files are read";
    // data/a.dat and data/copia/a2.dat on the killed run's record; the second
    // pack's files from the measurements; the kit's files by their hash.
    EXPECT_EQ(f.in.Counters.TrustedFiles, 2);
    EXPECT_EQ(f.in.Counters.VerifiedFiles, 5);
    measurementCache cache = loadMeasurements(f.in, store::kMeasurements, ".");
    for (const char* key : {"./Vuro.exe", "./orvel.ini"}) {
        ASSERT_NE(cache.find(key), nullptr) << key;
        EXPECT_FALSE(cache.find(key)->trusted) << key;
    }
    ASSERT_NE(cache.find("./data/a.dat"), nullptr);
    EXPECT_TRUE(cache.find("./data/a.dat")->trusted);
}

// The record of what was written belongs to the release being installed: an
// installation resumed for another release measures what the first one wrote.
TEST(FreshInstall, WrittenRecordIsDroppedWhenTheReleaseChanges) {
    for (bool sameRelease : {true, false}) {
        const char* name = sameRelease ? "misma version" : "otra version";
        Origin o;
        Release r(o, 41);
        Folder f(o);
        kitLikeCatalog(f, r);
        // A run killed after the first pack, with its record in the state
        // and no measurement document (written as this version writes it).
        f.dir.put("data/a.dat", r.content.at("data/a.dat"));
        f.dir.put("data/copia/a2.dat", r.content.at("data/copia/a2.dat"));
        auto opened = f.in.Root.openRead("data/a.dat");
        ASSERT_TRUE(opened);
        const std::string fp = fileFingerprint(*opened);
        ASSERT_FALSE(fp.empty());
        const Anchor anchor = sameRelease ? r.pub.anchor : Anchor{40, std::string(64, 'c')};
        f.dir.put(".update/fresh.json", R"({"schema":1,"anchor":{"sequence":)" + std::to_string(anchor.sequence) +
                                            R"(,"digest":")" + anchor.digest + R"("},"done":[")" +
                                            r.pub.index.packs[0].sha256 +
                                            R"("],"complete":false,"placed":{"./data/a.dat":{"fingerprint":")" + fp +
                                            R"(","sha256":")" + sha256Hex(r.content.at("data/a.dat")) + R"("}}})");
        base::Error err = f.run(o);
        ASSERT_FALSE(err) << name << ": " << err.text();
        EXPECT_EQ(o.count(r.packTarget(0)), 0) << name;
        EXPECT_EQ(f.dir.get(".update/fresh.json").find("./data/a.dat") != std::string::npos, sameRelease) << name;

        planAfter(f, o);
        const std::int64_t kit =
            static_cast<std::int64_t>(r.content.at("Vuro.exe").size() + r.content.at("orvel.ini").size());
        const std::int64_t a = static_cast<std::int64_t>(r.content.at("data/a.dat").size());
        // a2.dat was never recorded: hashed in both cases.
        EXPECT_EQ(f.in.Counters.HashBytes, kit + a + (sameRelease ? 0 : a)) << name;
        EXPECT_EQ(f.in.Counters.TrustedFiles, sameRelease ? 1 : 0) << name;
    }
}

// Killed after the first pack, resumed once a newer release changed files of
// that pack in place (same sizes, other bytes): the folder ends with the
// newer release's bytes, and the plan after it finds nothing to change.
TEST(FreshInstall, KilledThenResumedForANewerReleaseThatChangedFilesInPlace) {
    Origin o;
    Folder f(o);
    {
        Release r(o, 40);
        kitLikeCatalog(f, r);
        killedAfterFirstPack(f, o);
    }
    std::string a = f.dir.get("data/a.dat");
    for (char& c : a) c = static_cast<char>(c ^ 0x5a);
    Release newer(o, 41, {{"data/a.dat", a}, {"data/copia/a2.dat", a}});
    ASSERT_EQ(newer.content.at("data/a.dat"), a);
    base::Error err = f.run(o);
    ASSERT_FALSE(err) << err.text();
    for (const auto& [path, text] : newer.content) EXPECT_TRUE(f.dir.get(path) == text) << path;
    auto fresh = f.fresh();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->anchor, newer.pub.anchor);

    prepareOutcome plan = planAfter(f, o);
    ASSERT_TRUE(f.in.slotPrepared);
    EXPECT_TRUE(f.in.slotPrepared->changes.empty());
    EXPECT_EQ(plan.release.next.anchor, newer.pub.anchor);
}

TEST(FreshInstall, VerifyPackIndex) {
    Origin o;
    Release base(o);
    Folder f(o);
    const Anchor a = base.pub.anchor;
    const std::string sha = base.pub.index.packs[0].sha256;
    struct Case {
        const char* name;
        std::function<void(packIndex&)> bend;
        bool ok;
        std::string_view tag = kPackIndexTag;
    } cases[] = {
        {"valido", [](packIndex&) {}, true},
        {"anterior",
         [](packIndex& i) {
             i.anchor = Anchor{39, std::string(64, 'e')};
         },
         true},
        {"posterior", [](packIndex& i) { i.anchor.sequence = 41; }, false},
        {"misma secuencia, otro resumen", [](packIndex& i) { i.anchor.digest = std::string(64, 'e'); }, false},
        {"ancla invalida", [](packIndex& i) { i.anchor.digest = std::string(1, 'x'); }, false},
        {"esquema", [](packIndex& i) { i.schema = 2; }, false},
        {"canal", [](packIndex& i) { i.channel = "otro"; }, false},
        {"vencido", [](packIndex& i) { i.expires_at = kNow; }, false},
        {"vencimiento enorme", [](packIndex& i) { i.expires_at = kMaxSequence + 1; }, false},
        {"sin paquetes", [](packIndex& i) { i.packs.clear(); }, false},
        {"repetido", [](packIndex& i) { i.packs.push_back(i.packs[0]); }, false},
        {"resumen en mayusculas",
         [](packIndex& i) {
             std::string up = i.packs[0].sha256;
             for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             i.packs[0].url.replace(i.packs[0].url.find(i.packs[0].sha256), 64, up);
             i.packs[0].sha256 = up;
         },
         false},
        {"tamano cero", [](packIndex& i) { i.packs[0].size = 0; }, false},
        {"tamano maximo", [](packIndex& i) { i.packs[0].size = kPackSizeMax; }, true},
        {"tamano excesivo", [](packIndex& i) { i.packs[0].size = kPackSizeMax + 1; }, false},
        {"otra ruta", [&](packIndex& i) { i.packs[0].url = o.url("/paquetes/" + sha + ".tar.gz"); }, false},
        {"ruta de otro paquete", [](packIndex& i) { std::swap(i.packs[0].url, i.packs[1].url); }, false},
        {"consulta vacia", [](packIndex& i) { i.packs[0].url += "?"; }, false},
        {"consulta", [](packIndex& i) { i.packs[0].url += "?v=1"; }, false},
        {"origen no permitido", [&](packIndex& i) { i.packs[0].url = "https://otro.example/packs/" + sha + ".tar.gz"; },
         false},
        {"firmado como catalogo", [](packIndex&) {}, false, kCatalogTag},
        {"total de 64 GiB",
         [](packIndex& i) {
             std::string base = i.packs[0].url.substr(0, i.packs[0].url.find("/packs/"));
             i.packs.clear();
             for (int k = 0; k < 32; ++k) {
                 std::string s = sha256Hex(std::to_string(k));
                 i.packs.push_back({base + "/packs/" + s + ".tar.gz", s, kPackSizeMax});
             }
         },
         true},
        {"total excesivo",
         [](packIndex& i) {
             std::string base = i.packs[0].url.substr(0, i.packs[0].url.find("/packs/"));
             i.packs.clear();
             for (int k = 0; k < 33; ++k) {
                 std::string s = sha256Hex(std::to_string(k));
                 i.packs.push_back({base + "/packs/" + s + ".tar.gz", s, kPackSizeMax});
             }
         },
         false},
    };
    for (const Case& c : cases) {
        packIndex idx = base.pub.index;
        c.bend(idx);
        auto env = makeEnvelope(c.tag, *json(idx), testKey());
        ASSERT_TRUE(env);
        auto got = verifyPackIndex(f.in, *env, a.sequence, a.digest);
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (!got) {
            EXPECT_TRUE(got.error().is(errUpdateRejected)) << c.name << ": " << got.error().text();
        }
    }
    // A document with a member the index does not have.
    auto env = makeEnvelope(kPackIndexTag, "{\"schema\":1,\"extra\":1}", testKey());
    ASSERT_TRUE(env);
    EXPECT_FALSE(verifyPackIndex(f.in, *env, a.sequence, a.digest));
}

TEST(FreshInstall, PacksEndpoint) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://cdn.example/.release.json", "https://cdn.example/.packs.json"},
        {"https://cdn.example:8443/.release.json", "https://cdn.example:8443/.packs.json"},
        {"https://cdn.example/.release.json?v=2", "https://cdn.example/.packs.json?v=2"},
        {"https://cdn.example/.release.json?", ""},
        {"https://cdn.example/r/.release.json", ""},
        {"https://cdn.example/release.json", ""},
        {"no es una url", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(packsEndpoint(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace orvelplan

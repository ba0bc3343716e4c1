// The update before sign-in against a real HTTPS origin on a loopback
// address: releases published into a folder and served over TLS with a test
// CA, a game folder that starts as a kit, a recording post operation and
// fake game-closed check and helper start.
#include "launcher/update/startup_update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/store/store_layout.h"
#include "tests/launcher/log_capture.h"
#include "tests/launcher/release_origin.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using base::Error;
using origintest::Files;
using origintest::FolderOrigin;
using origintest::Published;

TEST(UpdatePhases, EnginePhasesBecomeWindowPhases) {
    struct step {
        std::string engine;
        std::string window;  // empty: the window keeps its phase
        bool installMode;
    };
    const std::vector<step> steps = {
        {"catalogos", "check", false},
        {"inventario", "check", false},
        {"stage", "download", false},
        {"plan", "apply", false},
        {"preflight", "apply", false},
        {"movimientos", "apply", false},
        {"bootstrap", "apply", false},
        {"verificacion", "verify", false},
        {"validacion-activa", "verify", false},
        {"ACK", "", false},
        {"retencion", "", false},
        {"recuperacion", "", false},
        {"paquetes", "install-packs", false},
        {"instalacion", "install-prepare", true},
        {"paquetes", "install-packs", true},
        {"catalogos", "install-check", true},
        {"inventario", "install-check", true},
        {"stage", "install-files", true},
        {"plan", "install-apply", true},
        {"movimientos", "install-apply", true},
        {"bootstrap", "install-apply", true},
        {"verificacion", "install-verify", true},
        {"validacion-activa", "install-verify", true},
        {"retencion", "", true},
        {"paquete-omitido:0123456789ab", "", true},
        {"instalacion", "install-prepare", true},
    };
    updatePhases phases;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(phases.next(steps[i].engine), steps[i].window) << i << " " << steps[i].engine;
        EXPECT_EQ(phases.installMode(), steps[i].installMode) << i << " " << steps[i].engine;
    }
}

TEST(DurationText, WrittenAsTheLogShowsThem) {
    using namespace std::chrono;
    const struct {
        nanoseconds elapsed;
        std::string text;
    } cases[] = {
        {nanoseconds(0), "0s"},
        {microseconds(499), "0s"},
        {microseconds(500), "1ms"},
        {milliseconds(850), "850ms"},
        {microseconds(850400), "850ms"},
        {microseconds(999600), "1s"},
        {seconds(1), "1s"},
        {milliseconds(1250), "1.25s"},
        {milliseconds(1050), "1.05s"},
        {milliseconds(12004), "12.004s"},
        {seconds(60), "1m0s"},
        {milliseconds(61500), "1m1.5s"},
        {hours(1), "1h0m0s"},
        {milliseconds(3723004), "1h2m3.004s"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.elapsed), c.text) << c.elapsed.count() << "ns";
}

// Every event the update posted, in order.
class Recorder {
public:
    postFn post() {
        return [this](uiEvent ev) {
            std::lock_guard lock(mu_);
            events_.push_back(std::move(ev));
        };
    }
    std::vector<uiEvent> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    // The phases shown by phase events (neither progress nor a named event),
    // each run of one phase written once.
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (const uiEvent& e : events()) {
            if (e.progress || !e.event.empty()) continue;
            EXPECT_FALSE(e.phase.empty());
            if (out.empty() || out.back() != e.phase) out.push_back(e.phase);
        }
        return out;
    }
    std::vector<uiEvent> named(const std::string& name) {
        std::vector<uiEvent> out;
        for (const uiEvent& e : events()) {
            if (e.event == name) out.push_back(e);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

private:
    std::mutex mu_;
    std::vector<uiEvent> events_;
};

const std::string kLauncher = "lanzador de la build 15 " + std::string(2000, 'L');
const std::string kIni = "[orvel]\nmode=account\n";

// A small game; the client and the first map change with the release.
Files gameFiles(const std::string& tag, const std::string& launcher = kLauncher) {
    return {
        {"Vuro.exe", launcher},
        {"VuroGame.exe", "cliente " + tag + " " + std::string(3000, 'g')},
        {"qxmods.dll", "mods " + tag},
        {"orvel.ini", kIni},
        {"data/maps/a.dat", "mapa " + tag + std::string(5000, 'a')},
        {"data/maps/b.dat", "bbbb"},
        {"quorin/config.ini", "[quorin]\n"},
    };
}
// The pack carries everything but the last map, which staging downloads.
const std::vector<std::size_t> kPacked = {0, 1, 2, 3, 4, 6};

gameBinaryHashes hashesOf(const Files& files) {
    gameBinaryHashes h;
    for (const auto& [path, content] : files) {
        if (path == "VuroGame.exe") h.game = orvelplan::sha256Hex(content);
        if (path == "qxmods.dll") h.mods = orvelplan::sha256Hex(content);
    }
    return h;
}

class StartupUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        base::logger().setSink(log);
        game.put("Vuro.exe", kLauncher);
        game.put("orvel.ini", kIni);
        ops.settings.publicKeyHex = origintest::releaseKeyHex();
        ops.settings.build = 15;
        ops.settings.open.http.caFile = caFile.path();
        ops.checkClosed = [this](const base::Path& r) {
            ++closedChecks;
            EXPECT_EQ(r, root());
            return gameRunning;
        };
        ops.installLock = [this](const base::Path& r) {
            ++locksTaken;
            return orvelplan::installLock(r);
        };
        ops.startHelper = [this](const base::Path& r, std::string_view id, std::string_view mode) {
            EXPECT_EQ(r, root());
            helperStarts.push_back(std::string(mode) + " " + std::string(id));
            return Error();
        };
    }
    void TearDown() override { base::logger().setSink(nullptr); }

    base::Path root() const { return game.path(); }

    // An origin on ip serving docroot, and the settings that point at it.
    FolderOrigin& serve(const std::string& ip) {
        auto id = ca.issue(("IP:" + ip).c_str());
        servers.push_back(std::make_unique<FolderOrigin>(ip, docroot.path(), id));
        if (servers.size() == 1) {
            ops.settings.releaseURL = servers[0]->catalogURL();
            ops.settings.origins = servers[0]->origin();
        }
        return *servers.back();
    }
    void publish(const Files& files, std::int64_t sequence, std::int64_t minLauncher = 2) {
        const std::string o = servers.at(0)->origin();
        Published p;
        ASSERT_EQ(origintest::publish(docroot.path(), files, sequence, minLauncher, o, o, kPacked, p), "");
    }

    Error update(startupRelease& s, const config& c = {}) {
        return s.updateBeforeLogin(base::Context::background(), root(), events.post(), c, ops);
    }
    // The first release installed into the kit, through the update itself.
    void installFirst(std::int64_t minLauncher = 2) {
        publish(gameFiles("r1"), 1, minLauncher);
        startupRelease s;
        Error err = update(s);
        ASSERT_FALSE(err) << err.text();
        ASSERT_EQ(activeSequence(), 1);
        events.clear();
        log->clear();
        for (auto& server : servers) server->take();
        closedChecks = 0;
    }

    std::int64_t activeSequence() {
        auto in = openUpdater(root(), ops.settings);
        EXPECT_TRUE(in) << in.error().text();
        if (!in) return -1;
        auto current = in->Current();
        in->Close();
        EXPECT_TRUE(current) << current.error().text();
        return current && *current ? (*current)->anchor.sequence : 0;
    }
    void expectFolderHolds(const Files& files) {
        for (const auto& [path, content] : files) EXPECT_TRUE(game.get(path) == content) << path;
    }
    bool has(const std::string& rel) const { return fs::exists(game.path() / fs::path(rel)); }
    bool logged(const std::string& line) {
        for (const std::string& m : log->messages()) {
            if (m == line) return true;
        }
        return false;
    }
    bool loggedPrefix(const std::string& prefix) {
        for (const std::string& m : log->messages()) {
            if (m.starts_with(prefix)) return true;
        }
        return false;
    }
    static bool requested(const std::vector<std::string>& seen, const std::string& prefix) {
        for (const std::string& s : seen) {
            if (s.starts_with(prefix)) return true;
        }
        return false;
    }

    ::testsupport::TempDir game{"vuro-arranque-juego"};
    ::testsupport::TempDir docroot{"vuro-arranque-origen"};
    orvelplan::testsupport::TestCA ca{"CA de prueba del arranque"};
    orvelplan::testsupport::TempFile caFile{"vuro-arranque-ca", ca.pem()};
    std::vector<std::unique_ptr<FolderOrigin>> servers;
    std::shared_ptr<logtest::MemorySink> log = std::make_shared<logtest::MemorySink>();
    Recorder events;
    updateOps ops;
    Error gameRunning;
    int closedChecks = 0;
    int locksTaken = 0;
    std::vector<std::string> helperStarts;
};

TEST_F(StartupUpdate, FirstInstallationShowsInstallPhases) {
    FolderOrigin& origin = serve("127.0.62.1");
    const Files r1 = gameFiles("r1");
    publish(r1, 1);
    startupRelease s;
    Error err = update(s);
    ASSERT_FALSE(err) << err.text();

    expectFolderHolds(r1);
    EXPECT_EQ(activeSequence(), 1);
    EXPECT_EQ(events.shown(), (std::vector<std::string>{"install-prepare", "install-packs", "install-check",
                                                        "install-files", "install-apply", "install-verify"}));
    auto patch = events.named("patch");
    ASSERT_EQ(patch.size(), 1u);
    EXPECT_EQ(patch[0].phase, "check");
    EXPECT_EQ(patch[0].sequence, std::optional<std::int64_t>(0));
    // Pack progress carries its own phase and counts; the staged map, the install-files phase.
    bool packProgress = false, fileProgress = false;
    for (const uiEvent& e : events.events()) {
        if (!e.progress) continue;
        packProgress = packProgress || (e.phase == "install-packs" && e.total > 0 && e.done == e.total);
        fileProgress = fileProgress || (e.phase == "install-files" && e.fileTotal == 1 && e.files == 1);
    }
    EXPECT_TRUE(packProgress);
    EXPECT_TRUE(fileProgress);
    const auto seen = origin.take();
    EXPECT_TRUE(requested(seen, "/packs/"));
    EXPECT_TRUE(requested(seen, "/r1/data/maps/b.dat"));
    EXPECT_FALSE(requested(seen, "/r1/VuroGame.exe"));  // came in the pack

    ASSERT_TRUE(s.verified.has_value());
    EXPECT_EQ(s.verified->anchor.sequence, 1);
    EXPECT_EQ(s.game, std::optional<gameBinaryHashes>(hashesOf(r1)));
    for (const char* phase : {"instalacion", "paquetes", "catalogos", "stage", "plan", "retencion"}) {
        EXPECT_TRUE(logged(std::string("updater fase=") + phase)) << phase;
    }
    EXPECT_TRUE(loggedPrefix("updater trusted="));
    EXPECT_EQ(closedChecks, 2);  // before anything, and before the activation
    EXPECT_TRUE(helperStarts.empty());
}

TEST_F(StartupUpdate, CurrentFolderIsCheckedOnlyAndNotHashedAgain) {
    FolderOrigin& origin = serve("127.0.62.2");
    installFirst();
    startupRelease s;
    Error err = update(s);
    ASSERT_FALSE(err) << err.text();

    EXPECT_EQ(events.shown(), std::vector<std::string>{"check"});
    for (const uiEvent& e : events.events()) EXPECT_EQ(e.phase, "check");
    auto patch = events.named("patch");
    ASSERT_EQ(patch.size(), 1u);
    EXPECT_EQ(patch[0].sequence, std::optional<std::int64_t>(1));
    EXPECT_FALSE(has(std::string(orvelplan::store::kWorkRef)));
    const auto seen = origin.take();
    EXPECT_EQ(seen, std::vector<std::string>{"/.release.head.json"});
    ASSERT_TRUE(s.verified.has_value());
    EXPECT_EQ(s.verified->anchor.sequence, 1);
    EXPECT_EQ(s.game, std::optional<gameBinaryHashes>(hashesOf(gameFiles("r1"))));

    // The remembered release is not verified again, and nothing is hashed.
    log->clear();
    auto dir = s.activeDirContext(base::Context::background(), root(), ops);
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, base::cleanPath(root()));
    EXPECT_FALSE(loggedPrefix("updater trusted="));
    EXPECT_FALSE(logged("updater fase=verificacion"));
    auto in = openUpdater(root(), ops.settings);
    ASSERT_TRUE(in) << in.error().text();
    dir = s.activeDirFor(*in, root(), ops);
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(in->Counters, orvelplan::InstallerCounters{});

    // Without a remembered release the same call verifies the folder.
    startupRelease fresh;
    dir = fresh.activeDirFor(*in, root(), ops);
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(in->Counters.TrustedFiles + in->Counters.VerifiedFiles, 7);
    EXPECT_EQ(fresh.verified, s.verified);
    EXPECT_EQ(fresh.game, s.game);
    EXPECT_TRUE(loggedPrefix("updater trusted="));
    in->Close();
}

TEST_F(StartupUpdate, NewerReleaseIsPreparedAndActivated) {
    FolderOrigin& origin = serve("127.0.62.3");
    installFirst();
    const Files r2 = gameFiles("r2");
    publish(r2, 2);
    startupRelease s;
    Error err = update(s);
    ASSERT_FALSE(err) << err.text();

    expectFolderHolds(r2);
    EXPECT_EQ(activeSequence(), 2);
    EXPECT_EQ(events.shown(), (std::vector<std::string>{"check", "download", "apply", "verify"}));
    EXPECT_EQ(events.named("patch").at(0).sequence, std::optional<std::int64_t>(1));
    const auto seen = origin.take();
    EXPECT_TRUE(requested(seen, "/r2/VuroGame.exe"));
    EXPECT_FALSE(requested(seen, "/r2/data/maps/b.dat"));  // unchanged
    ASSERT_TRUE(s.verified.has_value());
    EXPECT_EQ(s.verified->anchor.sequence, 2);
    EXPECT_EQ(s.game, std::optional<gameBinaryHashes>(hashesOf(r2)));
    // Phases the window does not show are still logged; no acknowledgement without a new launcher.
    EXPECT_TRUE(logged("updater fase=retencion"));
    EXPECT_FALSE(logged("updater fase=ACK"));
    EXPECT_TRUE(helperStarts.empty());
    EXPECT_EQ(closedChecks, 2);
}

// The next release, whether it replaces Vuro.exe, and the running build
// against its min_launcher.
TEST_F(StartupUpdate, MinLauncherAndLauncherReplacement) {
    const struct {
        std::string name;
        bool newRelease;
        bool newLauncher;
        std::int64_t minLauncher;
        std::int64_t build;
        Error want;  // success when empty
        bool helper;
    } cases[] = {
        {"lanzador nuevo, build suficiente", true, true, 2, 15, base::errRestartingUpdated, true},
        {"lanzador nuevo, build vieja", true, true, 20, 15, base::errRestartingUpdated, true},
        {"sin lanzador nuevo, build vieja", true, false, 20, 15, base::errLauncherOutdated, false},
        {"sin plan, build vieja", false, false, 10, 9, base::errLauncherOutdated, false},
        {"sin plan, build suficiente", false, false, 10, 10, Error(), false},
    };
    serve("127.0.62.4");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(game.path() / ".update");
        for (const char* gone : {"VuroGame.exe", "qxmods.dll", "data", "quorin"}) fs::remove_all(game.path() / gone);
        fs::remove_all(docroot.path());
        helperStarts.clear();
        ops.settings.build = 15;
        installFirst(c.newRelease ? 2 : c.minLauncher);
        if (c.newRelease) {
            publish(gameFiles("r2", c.newLauncher ? kLauncher + " v2" : kLauncher), 2, c.minLauncher);
        }
        ops.settings.build = c.build;
        startupRelease s;
        s.verified = orvelplan::Active{".", {1, std::string(64, 'e')}};
        Error err = update(s);
        if (c.want) {
            EXPECT_TRUE(err.sameAs(c.want)) << err.text();
        } else {
            EXPECT_FALSE(err) << err.text();
        }
        // Nothing was activated unless the folder was current already.
        EXPECT_EQ(activeSequence(), 1);
        expectFolderHolds(gameFiles("r1"));
        EXPECT_EQ(s.verified.has_value(), !c.want);
        EXPECT_EQ(s.game.has_value(), !c.want);
        if (c.helper) {
            ASSERT_EQ(helperStarts.size(), 1u);
            const std::string id = helperStarts[0].substr(std::string("--apply ").size());
            EXPECT_EQ(helperStarts[0], "--apply " + id);
            EXPECT_TRUE(has(orvelplan::store::transactionPlan(id))) << id;
            EXPECT_EQ(closedChecks, 2);
        } else {
            EXPECT_TRUE(helperStarts.empty());
        }
        ops.settings.build = 15;
        servers[0]->take();
    }
}

TEST_F(StartupUpdate, BuildWithoutKey) {
    const struct {
        std::string trust;
        bool updates;  // false: success without contacting anyone
    } cases[] = {{"", false}, {"spki", false}, {"pki", true}};
    FolderOrigin& origin = serve("127.0.62.5");
    publish(gameFiles("r1"), 1);
    ops.settings.publicKeyHex.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trust);
        config settings;
        settings.Trust = c.trust;
        startupRelease s;
        Error err = update(s, settings);
        if (c.updates) {
            EXPECT_TRUE(err.sameAs(base::errUpdateFailed)) << err.text();
        } else {
            EXPECT_FALSE(err) << err.text();
        }
        EXPECT_TRUE(origin.take().empty());
        EXPECT_TRUE(events.events().empty());
        EXPECT_FALSE(has(".update"));
        EXPECT_EQ(closedChecks, 0);
    }
    // Such a build plays from the game folder itself.
    startupRelease s;
    auto dir = s.activeDirContext(base::Context::background(), root(), ops);
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, root());
}

TEST_F(StartupUpdate, OriginListIsSplitAtBareCommas) {
    FolderOrigin& first = serve("127.0.62.6");
    FolderOrigin& second = serve("127.0.62.7");
    // The catalog on the first origin names objects and packs on the second.
    Published p;
    ASSERT_EQ(origintest::publish(docroot.path(), gameFiles("r1"), 1, 2, second.origin(), second.origin(), kPacked, p),
              "");

    ops.settings.origins = first.origin() + ", " + second.origin();
    EXPECT_FALSE(openUpdater(root(), ops.settings));
    startupRelease s;
    Error err = update(s);
    EXPECT_TRUE(err.sameAs(base::errUpdateFailed)) << err.text();
    log->clear();
    auto dir = s.activeDirContext(base::Context::background(), root(), ops);
    EXPECT_FALSE(dir);
    reclaimUpdateRetention(base::Context::background(), root(), ops.settings);
    EXPECT_TRUE(log->messages().empty());
    EXPECT_TRUE(first.take().empty());
    EXPECT_TRUE(second.take().empty());

    ops.settings.origins = first.origin() + "," + second.origin();
    err = update(s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(activeSequence(), 1);
    expectFolderHolds(gameFiles("r1"));
    EXPECT_TRUE(requested(first.take(), "/.release.json"));
    const auto fromSecond = second.take();
    EXPECT_TRUE(requested(fromSecond, "/packs/"));
    EXPECT_TRUE(requested(fromSecond, "/r1/data/maps/b.dat"));
}

// The player reads only that the update failed; why the engine would not
// open reaches the log, with the game folder redacted.
TEST_F(StartupUpdate, EngineThatCannotOpenLogsWhy) {
    FolderOrigin& origin = serve("127.0.62.12");
    const std::string good = origin.origin();
    const struct {
        std::string name;
        std::function<void(updateOps&, config&)> spoil;
        std::string detail;  // part of the logged cause
    } cases[] = {
        {"space after a comma", [good](updateOps& o, config&) { o.settings.origins = good + ", " + good; },
         "origen \" " + good + "\""},
        {"origin with a user", [](updateOps& o, config&) { o.settings.origins = "https://ana@127.0.62.12:8443"; },
         "origen \"https://ana@127.0.62.12:8443\""},
        {"origin with a path", [good](updateOps& o, config&) { o.settings.origins = good + "/juego"; },
         "origen \"" + good + "/juego\""},
        {"no key, pki",
         [](updateOps& o, config& c) {
             o.settings.publicKeyHex.clear();
             c.Trust = "pki";
         },
         "actualizador sin origen/clave publica de compilacion"},
        {"no catalog URL", [](updateOps& o, config&) { o.settings.releaseURL.clear(); },
         "actualizador sin origen/clave publica de compilacion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        updateOps saved = ops;
        config settings;
        c.spoil(ops, settings);
        log->clear();
        startupRelease s;
        Error err = update(s, settings);
        EXPECT_TRUE(err.sameAs(base::errUpdateFailed)) << err.text();
        const auto lines = log->messages();
        ASSERT_EQ(lines.size(), 1u) << log->text();
        EXPECT_TRUE(lines[0].starts_with("error=updater detalle=\"")) << lines[0];
        EXPECT_NE(lines[0].find(c.detail), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(base::pathText(root())), std::string::npos) << lines[0];
        EXPECT_TRUE(origin.take().empty());
        ops = saved;
    }
}

TEST_F(StartupUpdate, RunningGameStopsTheUpdateBeforeAnyDownload) {
    FolderOrigin& origin = serve("127.0.62.8");
    publish(gameFiles("r1"), 1);
    gameRunning = base::errorf("%w: VuroGame.exe", base::errCloseGameBeforeUpdate);
    startupRelease s;
    Error err = update(s);
    EXPECT_TRUE(err.sameAs(gameRunning)) << err.text();
    EXPECT_EQ(closedChecks, 1);
    EXPECT_TRUE(origin.take().empty());
    EXPECT_TRUE(events.events().empty());
    EXPECT_FALSE(has("VuroGame.exe"));
    EXPECT_EQ(activeSequence(), 0);
}

TEST_F(StartupUpdate, UnreachableCatalogIsTheServicesFault) {
    FolderOrigin& origin = serve("127.0.62.9");
    // An installed folder whose origin no longer has the catalog.
    installFirst();
    fs::remove(docroot.path() / ".release.json");
    fs::remove(docroot.path() / ".release.head.json");
    startupRelease s;
    Error err = update(s);
    EXPECT_TRUE(err.sameAs(base::errServiceUnavailable)) << err.text();
    EXPECT_TRUE(requested(origin.take(), "/.release.json"));
    EXPECT_FALSE(s.verified.has_value());
    EXPECT_EQ(activeSequence(), 1);

    // A kit whose origin does not answer at all.
    origin.stop();
    fs::remove_all(game.path() / ".update");
    for (const char* gone : {"VuroGame.exe", "qxmods.dll", "data", "quorin"}) fs::remove_all(game.path() / gone);
    err = update(s);
    EXPECT_TRUE(err.sameAs(base::errServiceUnavailable)) << err.text();
    EXPECT_FALSE(has("VuroGame.exe"));
}

TEST_F(StartupUpdate, WrongKeyIsAFailedUpdateWithItsCause) {
    serve("127.0.62.10");
    publish(gameFiles("r1"), 1);
    auto other = orvelplan::SigningKey::generate();
    ASSERT_TRUE(other);
    ops.settings.publicKeyHex = base::hexEncode(other->publicKey());
    startupRelease s;
    Error err = update(s);
    EXPECT_TRUE(err.is(base::errUpdateFailed)) << err.text();
    EXPECT_TRUE(err.is(base::errUpdateRejected)) << err.text();
    EXPECT_FALSE(has("VuroGame.exe"));
}

TEST_F(StartupUpdate, NoActiveReleaseForgetsWhatWasVerified) {
    startupRelease s;
    s.verified = orvelplan::Active{".", {3, std::string(64, 'e')}};
    s.game = gameBinaryHashes{"a", "b"};
    ops.settings.releaseURL = "https://127.0.62.11:8443/.release.json";
    ops.settings.origins = "https://127.0.62.11:8443";
    auto dir = s.activeDirContext(base::Context::background(), root(), ops);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().sameAs(base::errUpdateFailed)) << dir.error().text();
    EXPECT_FALSE(s.verified.has_value());
    EXPECT_FALSE(s.game.has_value());
}

TEST_F(StartupUpdate, RecoveryBeforeConfiguration) {
    serve("127.0.62.12");
    // Without a journal the lock is not even taken.
    {
        auto in = openUpdater(root(), ops.settings);
        ASSERT_TRUE(in) << in.error().text();
        Error err = recoverUpdateBeforeConfig(root(), *in, ops);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(locksTaken, 0);
        EXPECT_EQ(closedChecks, 0);
    }

    // An activation of release 2 that stopped right after the new state was written.
    installFirst();
    publish(gameFiles("r2"), 2);
    {
        auto in = openUpdater(root(), ops.settings);
        ASSERT_TRUE(in) << in.error().text();
        auto prepared = orvelplan::PrepareSlotFromOrigin(*in, base::Context::background(), ops.settings.releaseURL);
        ASSERT_FALSE(prepared.err) << prepared.err.text();
        const Error crash = Error::make("corte de luz");
        in->Options.Fault = [&](std::string_view point) { return point == "slot-pointer" ? crash : Error(); };
        const orvelplan::Anchor& a = prepared.release.next.anchor;
        Error err = orvelplan::Activate(*in, ".", a.sequence, a.digest, false);
        ASSERT_TRUE(err.is(crash)) << err.text();
        in->Close();
    }
    ASSERT_TRUE(has(std::string(orvelplan::store::kJournal)));
    ASSERT_EQ(activeSequence(), 2);

    const struct {
        std::string name;
        bool lockedElsewhere;
        Error running;
        Error want;
    } cases[] = {
        {"otro lanzador", true, Error(), base::errOtherLauncherOpen},
        {"juego abierto", false, base::errCloseGameBeforeUpdate, base::errCloseGameBeforeUpdate},
        {"recuperada", false, Error(), Error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        locksTaken = 0;
        closedChecks = 0;
        gameRunning = c.running;
        std::optional<orvelplan::InstallLock> other;
        if (c.lockedElsewhere) {
            auto held = orvelplan::installLock(root());
            ASSERT_TRUE(held) << held.error().text();
            other = std::move(*held);
        }
        auto in = openUpdater(root(), ops.settings);
        ASSERT_TRUE(in) << in.error().text();
        Error err = recoverUpdateBeforeConfig(root(), *in, ops);
        in->Close();
        if (c.want) {
            EXPECT_TRUE(err.is(c.want)) << err.text();
        } else {
            EXPECT_FALSE(err) << err.text();
        }
        EXPECT_EQ(locksTaken, 1);
        EXPECT_EQ(closedChecks, c.lockedElsewhere ? 0 : 1);
        EXPECT_EQ(has(std::string(orvelplan::store::kJournal)), static_cast<bool>(c.want));
        other.reset();
        // The lock is free again whatever happened.
        auto again = orvelplan::installLock(root());
        EXPECT_TRUE(again) << again.error().text();
    }
    EXPECT_EQ(activeSequence(), 1);
    expectFolderHolds(gameFiles("r1"));
}

TEST_F(StartupUpdate, RetiredTransactionsAreReclaimedQuietlyWhenCancelled) {
    ops.settings.releaseURL = "https://127.0.62.13:8443/.release.json";
    ops.settings.origins = "https://127.0.62.13:8443";
    const std::string retired = orvelplan::store::retiredTransaction(std::string(32, 'a'));
    base::ManualClock clock;
    base::CancelScope cancelled = base::withCancel(base::Context::background(clock));
    cancelled.cancel();
    const struct {
        std::string name;
        base::Context ctx;
        bool fileInsteadOfFolder;
        std::string line;  // empty: nothing logged
        bool remains;
    } cases[] = {
        {"cancelada", cancelled.ctx, false, "", true},
        {"rechazada", base::Context::background(clock), true, "updater retencion pendiente: actualizacion rechazada",
         true},
        {"terminada", base::Context::background(clock), false, "updater retencion diferida duracion=0s", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        fs::remove_all(game.path() / ".update");
        if (c.fileInsteadOfFolder) {
            game.put(std::string(orvelplan::store::kRetired), "no soy una carpeta");
        } else {
            game.put(retired + "/s/data/maps/a.dat", "mapa retirado");
        }
        reclaimUpdateRetention(c.ctx, root(), ops.settings);
        if (c.line.empty()) {
            EXPECT_TRUE(log->messages().empty());
        } else {
            EXPECT_EQ(log->messages(), std::vector<std::string>{c.line});
        }
        EXPECT_EQ(has(c.fileInsteadOfFolder ? std::string(orvelplan::store::kRetired) : retired), c.remains);
    }
}

TEST_F(StartupUpdate, RetentionReclaimsWhatHandOversLeftExceptThisProcessesHelperCopies) {
    ops.settings.releaseURL = "https://127.0.62.13:8443/.release.json";
    ops.settings.origins = "https://127.0.62.13:8443";
    const std::string nonce = "0123456789abcdef", token(32, 'c');
    const std::string own = orvelplan::store::helperExecutable(static_cast<std::uint32_t>(getpid()), nonce);
    const std::vector<std::string> old = {
        orvelplan::store::helperExecutable(static_cast<std::uint32_t>(getpid()) + 1, nonce),
        orvelplan::store::launcherAside(std::string(32, 'd'), nonce),
        orvelplan::store::healthFile(token),
        orvelplan::store::healthAbortFile(token),
    };
    for (const std::string& rel : old) game.put(rel, "sobrante");
    game.put(own, "copia que este proceso puede estar arrancando");
    const std::string retired = orvelplan::store::retiredTransaction(std::string(32, 'a'));
    game.put(retired + "/b/Vuro.exe", "retirado");

    reclaimUpdateRetention(base::Context::background(), root(), ops.settings);
    for (const std::string& rel : old) EXPECT_FALSE(has(rel)) << rel;
    EXPECT_TRUE(has(own));
    EXPECT_FALSE(has(retired));
    ASSERT_EQ(log->messages().size(), 1u);
    EXPECT_TRUE(log->messages()[0].starts_with("updater retencion diferida duracion=")) << log->messages()[0];
}

}  // namespace
}  // namespace launcher

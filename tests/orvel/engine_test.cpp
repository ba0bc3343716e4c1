// install, verify and rollback against a real HTTPS origin serving a folder
// the tool published.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/shared_errors.h"
#include "orvelplan/net/transport.h"
#include "orvelplan/store/install_lock.h"
#include "tests/orvel/orvel_fixture.h"
#include "tests/orvelplan/tls_server.h"
#include "tools/orvel/engine_commands.h"

namespace orvel::tooltest {
namespace {

namespace fs = std::filesystem;
using orvelplan::testsupport::Conn;
using orvelplan::testsupport::HttpRequest;
using orvelplan::testsupport::httpResponse;
using orvelplan::testsupport::Identity;
using orvelplan::testsupport::TempFile;
using orvelplan::testsupport::TestCA;
using orvelplan::testsupport::TlsServer;

constexpr std::string_view kPublished = "https://127.0.0.1:8443";

// Catalog URLs may only name port 443 or 8443; the test server listens on a
// port of the system's choice, so requests are redirected to it underneath
// the engine, after every origin check.
class PortRewrite : public orvelplan::HTTPDoer {
public:
    PortRewrite(std::shared_ptr<orvelplan::HTTPDoer> inner, std::string to)
        : inner_(std::move(inner)), to_(std::move(to)) {}
    base::Result<orvelplan::Response> Do(const orvelplan::Request& req, orvelplan::BodySink& sink) override {
        orvelplan::Request r = req;
        if (r.url.starts_with(kPublished)) r.url = to_ + r.url.substr(kPublished.size());
        return inner_->Do(r, sink);
    }

private:
    std::shared_ptr<orvelplan::HTTPDoer> inner_;
    std::string to_;
};

// The requests a server has seen, as "METHOD /target", in arrival order.
class RequestLog {
public:
    void add(const HttpRequest& req) {
        std::lock_guard lock(mu_);
        seen_.push_back(req.method + " " + req.target);
    }
    // Everything seen since the last call.
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> seen_;
};

// Serves the files of an origin folder (GET and HEAD, whole files only).
void serveFolder(Conn& c, const fs::path& origin, RequestLog* log = nullptr) {
    HttpRequest req;
    while (c.readRequest(req)) {
        if (log) log->add(req);
        std::string rel = req.target.substr(1);
        fs::path file = origin / fs::path(rel);
        std::error_code ec;
        bool found = rel.find("..") == std::string::npos && fs::is_regular_file(file, ec);
        std::string body = found ? text(file) : "";
        std::string resp = httpResponse(found ? 200 : 404, body);
        if (req.method == "HEAD") resp.resize(resp.size() - body.size());
        if (!c.write(resp)) return;
    }
}

std::map<std::string, std::string> gameFiles(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).generic_string();
        if (rel == ".update") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[rel] = text(it->path());
    }
    return out;
}

struct Origin {
    Workspace w;
    TestCA ca{"CA de prueba de orvel"};
    Identity id = ca.issue();
    TempFile caFile{"orvel-ca", ca.pem()};
    RequestLog requests;
    TlsServer server{id, [this](Conn& c) { serveFolder(c, w.origin, &requests); }};
    ::testsupport::TempDir kit{"orvel-kit"};

    EngineOptions options(bool withRelease = true) {
        EngineOptions o;
        o.dir = kit.path();
        o.publicKeyHex = w.publicHex;
        if (withRelease) o.releaseURL = std::string(kPublished) + "/.release.json";
        orvelplan::HTTPOptions http;
        http.caFile = caFile.path();
        auto inner = orvelplan::UpdateHTTP(http);
        EXPECT_TRUE(inner) << inner.error().text();
        o.http = std::make_shared<PortRewrite>(*inner, server.origin());
        return o;
    }
    // A kit: release 1's launcher and orvel.ini only. The engine never
    // rewrites the launcher it runs from, so the kit must carry the right one.
    void makeKit() {
        kit.put("Vuro.exe", "launcher v1");
        kit.put("orvel.ini", "[orvel]\nmode=account\n");
    }

    void publish(int seq, const Files& files) {
        fs::remove_all(w.game);
        fs::create_directories(w.game);
        w.putGame(files);
        ToolRun r = run(w.publishArgs(seq));
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

struct Outcome {
    base::Error err;
    std::string out, err_text;
};

template <class F>
Outcome call(F f, const EngineOptions& o) {
    std::ostringstream out, err;
    Outcome r;
    r.err = f(o, out, err);
    r.out = out.str();
    r.err_text = err.str();
    return r;
}

Files release2() {
    Files f = sampleGame();
    std::erase_if(f, [](const auto& p) { return p.first == "data/maps/b.dat"; });  // deleted
    for (auto& [path, content] : f) {
        if (path == "Vuro.exe") content = "launcher v2";  // changed, the launcher itself
        if (path == "data/maps/a.dat") content = std::string(6000, 'A');
    }
    f.push_back({"data/maps/c.dat", "added in 2"});
    return f;
}

// The paths whose content differs between the folder and the release; empty when they agree.
std::string differences(const fs::path& dir, const Files& release) {
    auto have = gameFiles(dir);
    std::map<std::string, std::string> want(release.begin(), release.end());
    std::string out;
    for (const auto& [path, content] : want) {
        auto it = have.find(path);
        if (it == have.end())
            out += " missing:" + path;
        else if (it->second != content)
            out += " differs:" + path;
    }
    for (const auto& [path, content] : have) {
        if (!want.contains(path)) out += " extra:" + path;
    }
    return out;
}

TEST(Engine, InstallUpdateVerifyRollback) {
    Origin o;
    o.publish(1, sampleGame());
    o.makeKit();

    Outcome first = call(runInstall, o.options());
    ASSERT_FALSE(first.err) << first.err.text() << "\n" << first.err_text;
    EXPECT_NE(first.out.find("first installation from packs: sequence=1"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("updater trusted="), std::string::npos) << first.out;
    EXPECT_EQ(differences(o.kit.path(), sampleGame()), "");

    o.publish(2, release2());
    Outcome second = call(runInstall, o.options());
    ASSERT_FALSE(second.err) << second.err.text() << "\n" << second.err_text;
    EXPECT_NE(second.out.find("activated release=r2 sequence=2"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("Vuro.exe replaced directly"), std::string::npos) << second.out;
    EXPECT_EQ(differences(o.kit.path(), release2()), "");

    Outcome again = call(runInstall, o.options());
    ASSERT_FALSE(again.err) << again.err.text();
    EXPECT_NE(again.out.find("already current"), std::string::npos) << again.out;

    // Verification hashes every file; no origin option needed.
    Outcome verified = call(runVerify, o.options(false));
    ASSERT_FALSE(verified.err) << verified.err.text() << "\n" << verified.out;
    std::int64_t bytes2 = 0;
    for (const auto& [p, c] : release2()) bytes2 += static_cast<std::int64_t>(c.size());
    EXPECT_TRUE(verified.out.starts_with("sequence=2 digest=")) << verified.out;
    EXPECT_NE(verified.out.find(" hash_bytes=" + std::to_string(bytes2) + " cache_hits=0 "), std::string::npos)
        << verified.out;
    EXPECT_NE(verified.out.find(" verified=" + std::to_string(release2().size()) + "\n"), std::string::npos)
        << verified.out;

    // A damaged file fails the verification, its error on the second line.
    const std::string good = text(o.kit.path() / "data/maps/c.dat");
    o.kit.put("data/maps/c.dat", "damaged!!!");
    Outcome damaged = call(runVerify, o.options(false));
    ASSERT_TRUE(damaged.err);
    auto nl = damaged.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(damaged.out.substr(nl + 1), damaged.err.text() + "\n");
    o.kit.put("data/maps/c.dat", good);

    Outcome back = call(runRollback, o.options(false));
    ASSERT_FALSE(back.err) << back.err.text() << "\n" << back.err_text;
    EXPECT_NE(back.out.find("rolled back"), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("Vuro.exe replaced directly"), std::string::npos) << back.out;
    EXPECT_EQ(differences(o.kit.path(), sampleGame()), "");
    Outcome verifiedBack = call(runVerify, o.options(false));
    EXPECT_FALSE(verifiedBack.err) << verifiedBack.err.text() << "\n" << verifiedBack.out;

    // An unfinished transaction must be recovered before anything is verified.
    o.kit.put(".update/journal.json", "{}");
    Outcome open = call(runVerify, o.options(false));
    EXPECT_TRUE(open.err.is(base::errUpdateFailed)) << open.err.text();
    EXPECT_TRUE(open.out.empty()) << open.out;
}

// The counter line orvel install prints: name -> value.
std::map<std::string, std::int64_t> counters(const std::string& out) {
    std::map<std::string, std::int64_t> got;
    const auto at = out.find("updater ");
    if (at == std::string::npos) return got;
    std::istringstream line(out.substr(at + 8, out.find('\n', at) - at - 8));
    std::string item;
    while (line >> item) {
        const auto eq = item.find('=');
        if (eq != std::string::npos) got[item.substr(0, eq)] = std::stoll(item.substr(eq + 1));
    }
    return got;
}

// The kit's launcher and orvel.ini are never written by the installation, so
// nothing vouches for them: the plan that follows hashes them and brings them
// to the release's bytes (both are catalog files), whether or not their size
// happens to be the release's.
TEST(Engine, InstallMeasuresTheKitsOwnFilesWhateverTheirSize) {
    const Files release = sampleGame();
    const std::string launcher = "launcher v1", ini = "[orvel]\nmode=account\n";
    struct Case {
        const char* name;
        std::string launcher, ini;
    } cases[] = {
        {"same sizes, other bytes", "launcher X9", "[orvel]\nmode=accoumt\n"},
        {"other sizes", "launcher v0.9", "[orvel]\nmode=grant\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.launcher.size() == launcher.size(), c.ini.size() == ini.size()) << c.name;
        Origin o;
        o.publish(1, release);
        o.kit.put("Vuro.exe", c.launcher);
        o.kit.put("orvel.ini", c.ini);

        Outcome r = call(runInstall, o.options());
        ASSERT_FALSE(r.err) << c.name << ": " << r.err.text() << "\n" << r.err_text;
        EXPECT_NE(r.out.find("activated release=r1 sequence=1"), std::string::npos) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find("Vuro.exe replaced directly"), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(text(o.kit.path() / "Vuro.exe"), launcher) << c.name;
        EXPECT_EQ(text(o.kit.path() / "orvel.ini"), ini) << c.name;
        EXPECT_EQ(differences(o.kit.path(), release), "") << c.name;

        // Read, not trusted: the plan hashed both kit files (activation may
        // read the replaced ones again on its way, on some systems), and no
        // file stands on trust.
        auto n = counters(r.out);
        ASSERT_TRUE(n.contains("hash_bytes")) << c.name << ": " << r.out;
        EXPECT_EQ(n["trusted"], 0) << c.name << ": " << r.out;
        EXPECT_GE(n["hash_bytes"], static_cast<std::int64_t>(c.launcher.size() + c.ini.size()))
            << c.name << ": " << r.out;
        const std::string measured = text(o.kit.path() / ".update/verified-files.json");
        EXPECT_EQ(measured.find("\"trusted\""), std::string::npos) << c.name << ": " << measured;
    }
}

TEST(Engine, VerifyWithoutAnActiveReleaseFails) {
    Origin o;
    Outcome r = call(runVerify, o.options(false));
    EXPECT_TRUE(r.err.is(base::errUpdateFailed)) << r.err.text();
    EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST(Engine, InstallRefusesAKitThatIsNotFresh) {
    Origin o;
    o.publish(1, sampleGame());
    o.kit.put("Vuro.exe", "launcher v0");
    o.kit.put("stray.txt", "not the game's");
    Outcome r = call(runInstall, o.options());
    EXPECT_TRUE(r.err) << r.out;
    EXPECT_FALSE(fs::exists(o.kit.path() / "VuroGame.exe"));
}

TEST(Engine, RollbackWithoutPreviousReleaseFails) {
    Origin o;
    o.publish(1, sampleGame());
    o.makeKit();
    ASSERT_FALSE(call(runInstall, o.options()).err);
    Outcome r = call(runRollback, o.options(false));
    EXPECT_TRUE(r.err) << r.out;
    EXPECT_EQ(differences(o.kit.path(), sampleGame()), "");
}

std::size_t countPrefixed(const std::vector<std::string>& requests, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const std::string& r) { return r.starts_with(prefix); }));
}

std::string listed(const std::vector<std::string>& requests) {
    std::string out;
    for (const auto& r : requests) out += "\n  " + r;
    return out;
}

// A folder that is current takes a refreshed release from the signed
// documents alone: every file is already right.
TEST(Engine, RefreshedReleaseUpdatesWithoutDownloadingFiles) {
    Origin o;
    o.publish(1, sampleGame());
    o.makeKit();
    Outcome first = call(runInstall, o.options());
    ASSERT_FALSE(first.err) << first.err.text() << "\n" << first.err_text;
    ASSERT_GT(countPrefixed(o.requests.take(), "GET /packs/"), 0u) << "the first installation comes from packs";

    ToolRun refreshed = run(o.w.refreshArgs());
    ASSERT_EQ(refreshed.status, 0) << refreshed.err;

    Outcome update = call(runInstall, o.options());
    ASSERT_FALSE(update.err) << update.err.text() << "\n" << update.err_text;
    const auto seen = o.requests.take();
    EXPECT_NE(update.out.find("activated release=r1 sequence=2 "), std::string::npos) << update.out;
    // The head (which names sequence 2, not the active 1), then the catalog; nothing else.
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /.release.head.json", "GET /.release.json"})) << listed(seen);
    EXPECT_EQ(differences(o.kit.path(), sampleGame()), "");

    // Now current: the head alone confirms it.
    Outcome again = call(runInstall, o.options());
    ASSERT_FALSE(again.err) << again.err.text();
    EXPECT_NE(again.out.find("already current: release=r1 sequence=2 "), std::string::npos) << again.out;
    const auto confirmed = o.requests.take();
    EXPECT_EQ(confirmed, (std::vector<std::string>{"GET /.release.head.json"})) << listed(confirmed);

    Outcome verified = call(runVerify, o.options(false));
    EXPECT_FALSE(verified.err) << verified.err.text() << "\n" << verified.out;
    EXPECT_TRUE(verified.out.starts_with("sequence=2 ")) << verified.out;
}

// The packs published before the refreshes still install a fresh folder.
TEST(Engine, FreshFolderInstallsFromPacksAfterRefreshes) {
    Origin o;
    o.publish(1, sampleGame());
    for (int i = 0; i < 2; ++i) {
        ToolRun refreshed = run(o.w.refreshArgs());
        ASSERT_EQ(refreshed.status, 0) << refreshed.err;
    }
    o.requests.take();
    o.makeKit();
    Outcome r = call(runInstall, o.options());
    ASSERT_FALSE(r.err) << r.err.text() << "\n" << r.err_text;
    EXPECT_NE(r.out.find("first installation from packs: sequence=3 "), std::string::npos) << r.out;
    EXPECT_EQ(r.err_text.find("paquetes-indice-rechazado"), std::string::npos) << r.err_text;
    const auto seen = o.requests.take();
    EXPECT_EQ(countPrefixed(seen, "GET /.packs.json"), 1u) << listed(seen);
    EXPECT_EQ(countPrefixed(seen, "GET /packs/"), 1u) << listed(seen);
    EXPECT_EQ(countPrefixed(seen, "GET /files/"), 0u) << listed(seen);
    EXPECT_EQ(differences(o.kit.path(), sampleGame()), "");
}

// Every file under dir, .update included: path -> content.
std::map<std::string, std::string> everyFile(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) out[fs::relative(it->path(), dir).generic_string()] = text(it->path());
    }
    return out;
}

// While someone else holds the installation's lock (a launcher, another
// run), every command that changes or verifies the folder is refused at once
// with the lock's error and leaves it as it was; once the lock is released
// they work.
TEST(Engine, CommandsRefuseAnInstallationSomeoneElseHolds) {
    Origin o;
    o.publish(1, sampleGame());
    o.makeKit();
    ASSERT_FALSE(call(runInstall, o.options()).err);
    o.publish(2, release2());
    ASSERT_FALSE(call(runInstall, o.options()).err);
    o.publish(3, sampleGame());  // an update waits on the origin
    o.requests.take();

    using Run = base::Error (*)(const EngineOptions&, std::ostream&, std::ostream&);
    const std::vector<std::pair<const char*, Run>> commands = {
        {"install", runInstall}, {"verify", runVerify}, {"rollback", runRollback}};
    {
        auto held = orvelplan::installLock(o.kit.path());
        ASSERT_TRUE(held) << held.error().text();
        const auto before = everyFile(o.kit.path());
        for (const auto& [name, command] : commands) {
            Outcome r = call(command, o.options(std::string_view(name) == "install"));
            EXPECT_TRUE(r.err.is(base::errOtherLauncherOpen)) << name << ": " << r.err.text();
            EXPECT_EQ(r.err.text(), "otro lanzador esta abierto para esta instalacion") << name;
            EXPECT_EQ(r.out, "") << name;
            EXPECT_EQ(everyFile(o.kit.path()), before) << name;
        }
        const auto seen = o.requests.take();
        EXPECT_TRUE(seen.empty()) << listed(seen);
    }

    Outcome installed = call(runInstall, o.options());
    ASSERT_FALSE(installed.err) << installed.err.text() << "\n" << installed.err_text;
    EXPECT_NE(installed.out.find("activated release=r3 sequence=3"), std::string::npos) << installed.out;
    EXPECT_EQ(differences(o.kit.path(), sampleGame()), "");
    Outcome verified = call(runVerify, o.options(false));
    EXPECT_FALSE(verified.err) << verified.err.text() << "\n" << verified.out;
    EXPECT_TRUE(verified.out.starts_with("sequence=3 ")) << verified.out;
    Outcome back = call(runRollback, o.options(false));
    ASSERT_FALSE(back.err) << back.err.text() << "\n" << back.err_text;
    EXPECT_NE(back.out.find("rolled back to sequence=2"), std::string::npos) << back.out;
    EXPECT_EQ(differences(o.kit.path(), release2()), "");

    // Each command let the lock go when it returned.
    auto after = orvelplan::installLock(o.kit.path());
    EXPECT_TRUE(after) << after.error().text();
}

TEST(Origins, SplitAndOriginOf) {
    EXPECT_EQ(splitList(" https://a:8443, ,https://b "), (std::vector<std::string>{"https://a:8443", "https://b"}));
    EXPECT_EQ(originOf("https://h.example:8443/x/.release.json").value(), "https://h.example:8443");
    EXPECT_FALSE(originOf("http://h.example/x"));
}

}  // namespace
}  // namespace orvel::tooltest

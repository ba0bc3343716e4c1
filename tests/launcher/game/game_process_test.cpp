// The game follower and the closed-game check over a scripted process table:
// each pass of the follower is one step of a timeline, and each pause moves a
// manual clock by the poll interval.
#include "launcher/game/game_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/shared_errors.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// A process of the timeline: visible in snapshots from pass `from` until it
// ends at pass `until` (never when negative).
struct scriptedProcess {
    processId pid;
    fileTime born;
    int from;
    int until;
    std::uint32_t code;
};

class scriptedTable : public processTable {
public:
    explicit scriptedTable(std::vector<scriptedProcess> procs) : procs_(std::move(procs)) {}

    class handle : public processHandle {
    public:
        handle(scriptedTable& t, std::size_t i) : t_(t), i_(i) { ++t_.open; }
        ~handle() override { --t_.open; }
        processId pid() const override { return t_.procs_[i_].pid; }
        base::Result<std::uint32_t> poll() override {
            if (t_.pollResult) return *t_.pollResult;
            return t_.ended(t_.procs_[i_]) ? kWaitEnded : kWaitTimeout;
        }
        base::Result<std::uint32_t> exitCode() override {
            if (!t_.ended(t_.procs_[i_])) return 259u;  // still active
            return t_.procs_[i_].code;
        }
        std::size_t index() const { return i_; }

    private:
        scriptedTable& t_;
        std::size_t i_;
    };

    processHandlePtr openLaunched() { return std::make_unique<handle>(*this, 0); }

    base::Result<std::map<processId, observed>> scan(const base::Path& gamePath, std::uint32_t session) override {
        EXPECT_EQ(base::pathText(gamePath), "C:\\Juegos\\Vuro\\VuroGame.exe");
        EXPECT_EQ(session, 1u);
        ++scans;
        if (scanError) return base::fail(scanError);
        std::map<processId, observed> out;
        for (std::size_t i = 0; i < procs_.size(); ++i) {
            const scriptedProcess& p = procs_[i];
            if (pass >= p.from && !ended(p)) out[p.pid] = observed{std::make_unique<handle>(*this, i), p.born};
        }
        return out;
    }
    base::Result<fileTime> creation(processHandle& h) override { return procs_[static_cast<handle&>(h).index()].born; }
    base::Result<std::vector<runningImage>> images(const std::vector<std::string>& names) override {
        askedNames = names;
        if (scanError) return base::fail(scanError);
        return running;
    }
    void pause(const base::Context&, std::chrono::milliseconds d) override {
        EXPECT_EQ(d, 200ms);
        clock.advance(d);
        ++pass;
        if (pass == cancelAtPass) cancel(base::errCanceled);
        if (pass > 100000) cancel(base::Error::make("el guion no termino"));
    }
    bool ended(const scriptedProcess& p) const { return p.until >= 0 && pass >= p.until; }

    base::ManualClock clock;
    int pass = 0;
    int scans = 0;
    int open = 0;
    int cancelAtPass = -1;
    base::CancelFunc cancel;
    base::Error scanError;
    std::optional<std::uint32_t> pollResult;
    std::vector<runningImage> running;
    std::vector<std::string> askedNames;

private:
    std::vector<scriptedProcess> procs_;
};

class captureSink : public base::LogSink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mu);
        // Drop the "2026/12/15 11:17:58 " stamp and the line feed.
        std::string_view s = line.substr(20);
        if (s.ends_with('\n')) s.remove_suffix(1);
        lines.emplace_back(s);
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

class GameProcess : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<captureSink>();
        base::logger().setSink(sink_);
    }
    void TearDown() override { base::logger().setSink(nullptr); }

    // Runs the follower over the timeline; the first process is the launched one.
    base::Error follow(scriptedTable& t) {
        auto scope = base::withCancel(base::Context::background(t.clock));
        t.cancel = scope.cancel;
        base::Error err = waitGameContext(scope.ctx, t, t.openLaunched(), base::pathFromText(kGame), 1);
        EXPECT_EQ(t.open, 0) << "handles left open";
        return err;
    }
    std::vector<std::string> lines() const { return sink_->lines; }
    bool logged(const std::string& line) const {
        return std::find(sink_->lines.begin(), sink_->lines.end(), line) != sink_->lines.end();
    }
    static constexpr const char* kGame = "C:\\Juegos\\Vuro\\VuroGame.exe";
    std::shared_ptr<captureSink> sink_;
};

TEST_F(GameProcess, SingleClientEndingWithZeroSucceedsAfterTenQuietSeconds) {
    scriptedTable t({{100, 5000, 0, 3, 0}});
    EXPECT_FALSE(follow(t));
    // Last seen running at pass 2; 10 s later is 50 passes on.
    EXPECT_EQ(t.pass, 52);
    std::vector<std::string> want = {
        "PID ShellExecute=100 creation_filetime=5000; seguimiento por ruta/sesion; no prueba lobby",
        "salida PID=100 codigo=0",
        "sin cliente observado durante 10s; codigo_final=0 (proceso mas nuevo); no prueba salida de Pryx ni de "
        "procesos fuera de ventana",
    };
    EXPECT_EQ(lines(), want);
}

TEST_F(GameProcess, ClientExitingAtOnceWithFiveFailsWithItsCode) {
    scriptedTable t({{100, 5000, 0, 0, 5}});
    base::Error err = follow(t);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errGameExitCode));
    EXPECT_EQ(
        err.text(),
        "el juego termino con codigo de error: codigo 5 del proceso mas nuevo; ver codigos por PID en launcher.log");
    EXPECT_EQ(t.pass, 50);
    EXPECT_TRUE(logged("salida PID=100 codigo=5"));
}

struct relaunchCase {
    const char* name;
    std::vector<scriptedProcess> procs;
    std::uint32_t wantCode;  // 0: success
    int wantPass;
};

TEST_F(GameProcess, RelaunchingClientIsFollowedAndTheNewestExitDecides) {
    const relaunchCase cases[] = {
        // Exits 0 after starting a successor that runs a long time and exits 3.
        {"successor exits 3", {{100, 5000, 0, 2, 0}, {200, 6000, 1, 18000, 3}}, 3, 18049},
        // The successor shows up 5 s after the launched one ended.
        {"successor after a gap", {{100, 5000, 0, 2, 0}, {200, 6000, 27, 40, 0}}, 0, 89},
        // The older successor ends last with 7, the newer one earlier with 0.
        {"newest by creation", {{100, 5000, 0, 2, 1}, {200, 7000, 1, 10, 0}, {300, 6000, 1, 20, 7}}, 0, 69},
        // A successor arriving more than 10 s after the last client is not seen.
        {"successor too late", {{100, 5000, 0, 2, 4}, {200, 6000, 60, 70, 0}}, 4, 51},
    };
    for (const relaunchCase& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->lines.clear();
        scriptedTable t(c.procs);
        base::Error err = follow(t);
        EXPECT_EQ(t.pass, c.wantPass);
        if (c.wantCode == 0) {
            EXPECT_FALSE(err) << err.text();
        } else {
            ASSERT_TRUE(err);
            EXPECT_TRUE(err.is(base::errGameExitCode));
            EXPECT_NE(err.text().find(base::format("codigo %d del proceso mas nuevo", c.wantCode)), std::string::npos)
                << err.text();
        }
    }
}

TEST_F(GameProcess, SuccessorIsLoggedAsCorrelationOnce) {
    scriptedTable t({{100, 5000, 0, 2, 0}, {200, 6000, 1, 5, 3}});
    ASSERT_TRUE(follow(t));
    std::vector<std::string> want = {
        "PID ShellExecute=100 creation_filetime=5000; seguimiento por ruta/sesion; no prueba lobby",
        "cliente observado PID=200 creation_filetime=6000 ruta=<paquete> sesion=1 (correlacion, no ownership)",
        "salida PID=100 codigo=0",
        "salida PID=200 codigo=3",
        "sin cliente observado durante 10s; codigo_final=3 (proceso mas nuevo); no prueba salida de Pryx ni de "
        "procesos fuera de ventana",
    };
    EXPECT_EQ(lines(), want);
}

TEST_F(GameProcess, ReusedIdentifierWithNewCreationTimeIsANewClient) {
    // 200 ends, then its identifier comes back on a newer process that exits 9.
    scriptedTable t({{100, 5000, 0, 2, 0}, {200, 6000, 1, 5, 0}, {200, 8000, 10, 30, 9}});
    base::Error err = follow(t);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("codigo 9 del"), std::string::npos) << err.text();
    EXPECT_TRUE(
        logged("cliente observado PID=200 creation_filetime=8000 ruta=<paquete> sesion=1 (correlacion, no "
               "ownership)"));
    EXPECT_TRUE(logged("salida PID=200 codigo=0"));
    EXPECT_TRUE(logged("salida PID=200 codigo=9"));
}

TEST_F(GameProcess, LaunchedIdentifierReusedBeforeItsEndWasSeenStillEnds) {
    // The launched process ends and its identifier reappears on a newer
    // client in the same pass: the launched end must not be lost (that would
    // follow forever), and the newer client's code decides.
    scriptedTable t({{100, 5000, 0, 3, 0}, {100, 9000, 3, 8, 6}});
    base::Error err = follow(t);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errGameExitCode)) << err.text();
    EXPECT_NE(err.text().find("codigo 6 del"), std::string::npos) << err.text();
    EXPECT_TRUE(logged("salida PID=100 codigo=0"));
    EXPECT_TRUE(logged("salida PID=100 codigo=6"));
}

TEST_F(GameProcess, ClientBornBeforeTheLaunchMakesFollowingAmbiguous) {
    scriptedTable t({{100, 5000, 0, -1, 0}, {300, 4999, 4, -1, 0}});
    base::Error err = follow(t);
    EXPECT_EQ(err.text(), "aparecio proceso anterior al lanzamiento; seguimiento ambiguo");
    EXPECT_EQ(t.pass, 4);
}

TEST_F(GameProcess, CancellationEndsFollowingWithTheCause) {
    scriptedTable t({{100, 5000, 0, -1, 0}});
    t.cancelAtPass = 7;
    base::Error err = follow(t);
    EXPECT_TRUE(err.is(base::errCanceled)) << err.text();
    EXPECT_EQ(t.scans, 7);
}

TEST_F(GameProcess, UnexpectedWaitResultFails) {
    scriptedTable t({{100, 5000, 0, -1, 0}});
    t.pollResult = 128;  // abandoned
    EXPECT_EQ(follow(t).text(), "espera PID 100 inesperada: 128");
}

TEST_F(GameProcess, ScanFailureIsReturned) {
    scriptedTable t({{100, 5000, 0, -1, 0}});
    base::Error boom = base::Error::make("snapshot roto");
    t.scanError = boom;
    EXPECT_TRUE(follow(t).is(boom));
}

struct closedCase {
    const char* root;
    const char* image;
    bool blocks;
};

TEST(CheckClosed, BlocksOnlyProcessesInsideTheFolder) {
    const closedCase cases[] = {
        {"C:\\Games\\Vuro", "C:\\Games\\Vuro\\VuroGame.exe", true},
        {"C:\\Games\\Vuro", "C:\\Games\\VuroTwo\\VuroGame.exe", false},
        {"C:\\Games\\Vuro", "C:\\GAMES\\VURO\\PRYX\\VEXD.XOE", true},
        {"C:\\Games\\Vuro\\", "C:\\Games\\Vuro\\spoldrv.exe", true},
        {"c:/games/vuro", "C:\\Games\\Vuro\\bin\\..\\sarovinta.exe", true},
        {"C:\\Games\\Vuro", "C:\\Games\\Vuro\\..\\Otro\\VuroGame.exe", false},
        {"C:\\Games\\Vuro", "C:\\Games\\Vuro", false},
        {"C:\\juego", "C:\\juego2\\VuroGame.exe", false},
    };
    for (const closedCase& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " / " + c.image);
        scriptedTable t({});
        t.running = {{1, "D:\\Otro\\VuroGame.exe"}, {2, c.image}};
        base::Error err = checkClosed(t, base::pathFromText(c.root));
        EXPECT_EQ(err.is(base::errCloseGameBeforeUpdate), c.blocks) << err.text();
        if (c.blocks) {
            EXPECT_EQ(err.text(), "cierra el juego y Pryx de esta instalacion antes de actualizar");
        } else {
            EXPECT_FALSE(err) << err.text();
        }
    }
}

TEST(CheckClosed, AsksForTheBlockingNamesAndReturnsListFailures) {
    scriptedTable t({});
    base::Error boom = base::Error::make("no se puede comprobar cierre de juego/Pryx");
    t.scanError = boom;
    EXPECT_TRUE(checkClosed(t, base::pathFromText("C:\\Games\\Vuro")).is(boom));
    std::vector<std::string> want = {"vurogame.exe", "sarovinta.exe", "vexd.xoe", "spoldrv.exe"};
    EXPECT_EQ(t.askedNames, want);
}

}  // namespace
}  // namespace launcher

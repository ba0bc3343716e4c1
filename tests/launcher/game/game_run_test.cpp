// The game run over scripted operations in a real temporary game folder: the
// binaries are really hashed and config.ini really patched; the process
// list, the launch, the grant sources and COM are fakes that record what the
// pipeline asked of them.
#include "launcher/game/game_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/game/game_config.h"
#include "orvelplan/catalog/crypto.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

const std::string kKey = std::string(deviceKeyPrefix) + "4711_" + std::string(64, 'a');
const std::string kINI = "[url]\nurl1=http://10.9.9.9/lls/pryx/real/\nurl2=http://10.9.9.9/game09/lls/pryx/real/\n";

class MemorySink : public base::LogSink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mu);
        text += line;
    }
    bool has(std::string_view s) {
        std::lock_guard lock(mu);
        return text.find(s) != std::string::npos;
    }
    std::mutex mu;
    std::string text;
};

class fakeHandle final : public processHandle {
public:
    fakeHandle(processId id, int* closed) : id_(id), closed_(closed) {}
    ~fakeHandle() override {
        if (closed_) ++*closed_;
    }
    processId pid() const override { return id_; }
    base::Result<std::uint32_t> poll() override { return kWaitEnded; }
    base::Result<std::uint32_t> exitCode() override { return 0u; }

private:
    processId id_;
    int* closed_;
};

std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

class GameRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = tmp_.path() / "juego";
        populate();
        settings("fixture");
        builtIn_ = {upper(orvelplan::sha256Hex(std::string_view("cliente"))),
                    upper(orvelplan::sha256Hex(std::string_view("mods")))};
        sink_ = std::make_shared<MemorySink>();
        base::logger().setSink(sink_);

        ops_.arguments = [this] { return args_; };
        ops_.readSettings = [](const base::Path& f) { return base::readFileLimited(f / "orvel.ini", 1 << 20); };
        ops_.readGameINI = [](const base::Path& p) { return base::readFileLimited(p, 1 << 20); };
        ops_.session = [this]() -> base::Result<std::uint32_t> {
            calls_.push_back("session");
            return 7u;
        };
        ops_.scan = [this](const base::Path& client, std::uint32_t s) {
            calls_.push_back("scan");
            scannedClient_ = client;
            EXPECT_EQ(s, 7u);
            std::map<processId, observed> found;
            for (int i = 0; i < running_; ++i)
                found[100 + i] = observed{std::make_unique<fakeHandle>(100 + i, &closed_), 1};
            return base::Result<std::map<processId, observed>>(std::move(found));
        };
        ops_.launch = [this](const base::Path& client, const base::Path& folder,
                             std::string_view line) -> base::Result<processHandlePtr> {
            calls_.push_back("launch");
            launchedClient_ = client;
            launchedFolder_ = folder;
            launchedLine_ = std::string(line);
            launchedData_ = line.data();
            if (launchErr_) return base::fail(launchErr_);
            return std::make_unique<fakeHandle>(42, nullptr);
        };
        ops_.waitGame = [this](const base::Context& ctx, processHandlePtr h, const base::Path& client,
                               std::uint32_t s) -> base::Error {
            calls_.push_back("wait");
            EXPECT_EQ(h->pid(), 42u);
            EXPECT_EQ(client, folder_ / "VuroGame.exe");
            EXPECT_EQ(s, 7u);
            waitCtxDone_ = ctx.done();
            // What the pipeline still holds must already be zeros.
            if (launchedData_ && !accountRun_) lineZeroAtWait_ = allZero(launchedData_, launchedLine_.size());
            // In the account mode the line belongs to the grant's owner.
            if (accountRun_) lineZeroAtWait_ = allZero(accountLine_.data(), accountLine_.size());
            if (grantData_) grantZeroAtWait_ = allZero(grantData_, grantSize_);
            return waitErr_;
        };
        ops_.receiveGrant = [this](bool fromStdin) -> base::Result<base::SecretBytes> {
            calls_.push_back(fromStdin ? "grant-stdin" : "grant-console");
            auto g = base::SecretBytes::fromText("777");
            grantData_ = reinterpret_cast<const char*>(g.data());
            grantSize_ = g.size();
            return g;
        };
        ops_.prerequisites = [this] {
            calls_.push_back("prerequisites");
            return missing_;
        };
        ops_.verifyBinaries = [this](const base::Path& f, std::string_view game, std::string_view mods) {
            calls_.push_back("verify");
            return verifyGameBinaries(f, game, mods);
        };
        ops_.ensureINI = [this](const base::Path& p, std::string_view ip) {
            calls_.push_back("ensureINI");
            return ensureINI(p, ip);
        };
        ops_.withAccountGrant = [this](const base::Context&, std::span<const std::uint8_t> key,
                                       const grantCommandFn& fn, const config& c) -> base::Error {
            calls_.push_back("account-grant");
            accountRun_ = true;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data()), key.size()), kKey);
            EXPECT_EQ(c.Mode, "account");
            accountLine_ = "999 0 orvel:" + c.IP;
            base::Error err = fn(std::span(reinterpret_cast<std::uint8_t*>(accountLine_.data()), accountLine_.size()),
                                 "<grant> 0 orvel:" + c.IP);
            keyZeroAfterStep_ = allZero(reinterpret_cast<const char*>(key.data()), key.size());
            return err;
        };
        ops_.comInitialize = [this] {
            calls_.push_back("com-init");
            return hr_;
        };
        ops_.comUninitialize = [this] { calls_.push_back("com-uninit"); };
        ops_.builtInHashes = builtIn_;
    }
    void TearDown() override { base::logger().setSink(nullptr); }

    // The complete game folder.
    void populate() {
        fs::create_directories(folder_ / "quorin");
        for (const char* rel : {"kzv.dll", "quorin/update.u", "quorin/config.ini", "d3dx9_31.dll"}) {
            fs::path p = folder_ / base::pathFromText(rel);
            if (fs::is_directory(p)) fs::remove_all(p);
        }
        testsupport::put(folder_ / "VuroGame.exe", "cliente");
        testsupport::put(folder_ / "qxmods.dll", "mods");
        testsupport::put(folder_ / "quorin" / "update.u", "u");
        testsupport::put(folder_ / "quorin" / "config.ini", kINI);
        testsupport::put(folder_ / "kzv.dll", "k");
        testsupport::put(folder_ / "d3dx9_31.dll", "d");
    }

    static bool allZero(const char* p, std::size_t n) {
        return std::all_of(p, p + n, [](char ch) { return ch == 0; });
    }

    void settings(std::string_view mode, std::string_view extra = "") {
        std::string text = "[orvel]\nserver_ip=127.0.0.1\nmac=0\nmode=" + std::string(mode) + "\n";
        // The service modes take their identity elsewhere: no session key.
        if (mode != "grant" && mode != "account") text += "sesskey=5273\n";
        if (mode == "account")
            text += "service_url=https://cuentas.example:8443\nspki_sha256=" + std::string(64, 'b') + "\n";
        text += extra;
        testsupport::put(folder_ / "orvel.ini", text);
    }
    config parsed() {
        config c;
        EXPECT_FALSE(parseConfig(testsupport::slurp(folder_ / "orvel.ini"), c));
        return c;
    }
    accountIdentity identity(std::string_view key = kKey) {
        return accountIdentity{parsed(), base::SecretBytes::fromText(key)};
    }
    bool called(std::string_view what) const { return std::ranges::find(calls_, what) != calls_.end(); }

    base::Error go(const base::Context& ctx = base::Context::background(),
                   const std::optional<gameBinaryHashes>& hashes = std::nullopt, accountIdentity* account = nullptr) {
        // The buffers an earlier run handed to the fakes were freed when it
        // ended; tables run several times in one fixture.
        grantData_ = nullptr;
        grantSize_ = 0;
        launchedData_ = nullptr;
        accountRun_ = false;
        return runWithManagedEvents(
            ctx, folder_, [this](std::string_view e) { events_.emplace_back(e); }, hashes, account, ops_);
    }

    testsupport::TempDir tmp_{"vuro-run"};
    fs::path folder_;
    gameBinaryHashes builtIn_;
    std::shared_ptr<MemorySink> sink_;
    gameRunOps ops_;

    std::vector<std::string> args_ = {"Vuro.exe"};
    int running_ = 0;
    int closed_ = 0;
    std::vector<std::string> missing_;
    std::int32_t hr_ = 0;
    base::Error launchErr_, waitErr_;

    std::vector<std::string> calls_, events_;
    base::Path scannedClient_, launchedClient_, launchedFolder_;
    std::string launchedLine_;
    const char* launchedData_ = nullptr;
    const char* grantData_ = nullptr;
    std::size_t grantSize_ = 0;
    bool accountRun_ = false;
    std::string accountLine_;  // the command line the fake grant hands over
    bool waitCtxDone_ = false;
    bool lineZeroAtWait_ = false;
    bool grantZeroAtWait_ = false;
    bool keyZeroAfterStep_ = false;
};

TEST_F(GameRun, CommandLineTable) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string mode;
        bool ok;
        const char* grantSource;  // the grant call expected, or nullptr
    };
    const Case cases[] = {
        {"no arguments", {"Vuro.exe"}, "fixture", true, nullptr},
        {"no arguments, grant at the console", {"Vuro.exe"}, "grant", true, "grant-console"},
        {"boot-health start",
         {"Vuro.exe", "--boot-health", "0123456789abcdef0123456789abcdef", "12"},
         "fixture",
         true,
         nullptr},
        {"grant-stdin in the grant mode", {"Vuro.exe", "--grant-stdin"}, "grant", true, "grant-stdin"},
        {"grant-stdin in the fixture mode", {"Vuro.exe", "--grant-stdin"}, "fixture", false, nullptr},
        {"grant-stdin in the empty mode", {"Vuro.exe", "--grant-stdin"}, "", false, nullptr},
        {"grant-stdin with one more argument", {"Vuro.exe", "--grant-stdin", "x"}, "grant", false, nullptr},
        {"boot-health with three arguments", {"Vuro.exe", "--boot-health", "tok"}, "fixture", false, nullptr},
        {"another four-argument start", {"Vuro.exe", "--apply", "a", "b"}, "fixture", false, nullptr},
        {"unknown argument", {"Vuro.exe", "--verify"}, "fixture", false, nullptr},
        {"grant-stdin in other case", {"Vuro.exe", "--GRANT-STDIN"}, "grant", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls_.clear();
        args_ = c.args;
        settings(c.mode);
        base::Error err = go();
        if (c.ok) {
            EXPECT_FALSE(err) << err.text();
            EXPECT_TRUE(called("launch"));
            if (c.grantSource) {
                EXPECT_TRUE(called(c.grantSource));
            }
        } else {
            EXPECT_TRUE(err.is(errGameRunUsage));
            EXPECT_EQ(err.text(), "uso: Vuro.exe [--grant-stdin]; stdin exige mode=grant");
            EXPECT_TRUE(calls_.empty()) << calls_.front();
        }
    }
}

TEST_F(GameRun, SettingsReadAndParseFailuresComeBackUnchanged) {
    const base::Error readErr = base::Error::make("lectura fallida");
    ops_.readSettings = [&](const base::Path&) -> base::Result<std::string> { return base::fail(readErr); };
    EXPECT_TRUE(go().sameAs(readErr));
    ops_.readSettings = [](const base::Path&) -> base::Result<std::string> { return std::string("[orvel]\nx\n"); };
    config c;
    base::Error want = parseConfig("[orvel]\nx\n", c);
    ASSERT_TRUE(want);
    EXPECT_EQ(go().text(), want.text());
    EXPECT_TRUE(calls_.empty());
}

TEST_F(GameRun, AccountSettingsChangedUnderTheWindowAreRefused) {
    settings("account");
    accountIdentity id = identity();
    id.settings.IP = "127.0.0.2";
    base::Error err = go(base::Context::background(), std::nullopt, &id);
    EXPECT_TRUE(err.sameAs(base::errUpdateFailed)) << err.text();
    EXPECT_TRUE(id.deviceKey.empty()) << "the key is wiped on every way out";
    EXPECT_TRUE(calls_.empty());
    // Any of the eight fields counts, the mode included.
    accountIdentity other = identity();
    other.settings.LegacySPKI = "x";
    EXPECT_TRUE(go(base::Context::background(), std::nullopt, &other).sameAs(base::errUpdateFailed));
}

TEST_F(GameRun, AccountModeNeedsAValidDeviceKey) {
    settings("account");
    base::Error none = go();
    EXPECT_TRUE(none.sameAs(base::errNeedCredentials)) << none.text();
    EXPECT_EQ(none.text(), "ingresa tu usuario y contrasena");
    accountIdentity bad = identity("VR1_0_" + std::string(64, 'a'));
    EXPECT_TRUE(go(base::Context::background(), std::nullopt, &bad).sameAs(base::errNeedCredentials));
    EXPECT_TRUE(bad.deviceKey.empty());
    EXPECT_TRUE(calls_.empty());
}

TEST_F(GameRun, IdentityLinePerMode) {
    struct Case {
        std::string mode;
        std::string line;
    };
    const Case cases[] = {
        {"account", "IP=127.0.0.1 login=16101 juego=16100 HTTP=80; identidad cuenta HTTPS\n"},
        {"grant", "IP=127.0.0.1 login=16101 juego=16100 HTTP=80; identidad grant temporal\n"},
        {"fixture", "IP=127.0.0.1 login=16101 juego=16100 HTTP=80; identidad fixture, sin autenticacion real\n"},
        {"", "IP=127.0.0.1 login=16101 juego=16100 HTTP=80; identidad fixture, sin autenticacion real\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode=" + c.mode);
        sink_->text.clear();
        settings(c.mode);
        accountIdentity id = identity();
        base::Error err = go(base::Context::background(), std::nullopt, c.mode == "account" ? &id : nullptr);
        EXPECT_FALSE(err) << err.text();
        EXPECT_TRUE(sink_->has(c.line)) << sink_->text;
        // Exactly one identity line.
        EXPECT_EQ(sink_->text.find("identidad"), sink_->text.rfind("identidad")) << sink_->text;
    }
}

TEST_F(GameRun, UpdatingBuildWithoutHashesIsRefusedBeforeAnyCheck) {
    ops_.updatePublicKeyHex = std::string(64, 'a');
    base::Error err = go();
    EXPECT_TRUE(err.sameAs(base::errUpdateFailed)) << err.text();
    EXPECT_FALSE(called("verify"));
    EXPECT_FALSE(called("launch"));

    // With the release's digests it runs; they, not the built-in ones, decide.
    calls_.clear();
    testsupport::put(folder_ / "quorin" / "config.ini", *patchINI(kINI, "127.0.0.1"));
    err = go(base::Context::background(), builtIn_);
    EXPECT_FALSE(err) << err.text();
    gameBinaryHashes wrong = builtIn_;
    wrong.game = std::string(64, 'A');
    err = go(base::Context::background(), wrong);
    EXPECT_TRUE(err.is(base::errGameFile)) << err.text();
}

TEST_F(GameRun, BuiltInDigestsCheckTheBinaries) {
    testsupport::put(folder_ / "VuroGame.exe", "otro cliente");
    base::Error err = go();
    EXPECT_TRUE(err.is(base::errGameFile)) << err.text();
    EXPECT_FALSE(called("launch"));
}

TEST_F(GameRun, RequiredFilesAreCheckedInOrder) {
    struct Case {
        std::vector<std::string> remove;  // relative paths removed
        bool folderInstead;               // the first one becomes a folder
        std::string named;
    };
    const Case cases[] = {
        {{"kzv.dll"}, false, "kzv.dll"},
        {{"kzv.dll", "d3dx9_31.dll"}, false, "kzv.dll"},
        {{"quorin/update.u", "kzv.dll"}, false, "quorin/update.u"},
        {{"quorin/config.ini"}, false, "quorin/config.ini"},
        {{"d3dx9_31.dll"}, false, "d3dx9_31.dll"},
        {{"kzv.dll"}, true, "kzv.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::format("first missing %s, folder %t", c.named, c.folderInstead));
        calls_.clear();
        populate();
        for (const std::string& rel : c.remove) fs::remove(folder_ / base::pathFromText(rel));
        if (c.folderInstead) fs::create_directory(folder_ / base::pathFromText(c.remove.front()));
        base::Error err = go();
        EXPECT_TRUE(err.is(base::errMissingGameFiles)) << err.text();
        EXPECT_EQ(err.text(), "faltan archivos del juego: falta " + c.named + "; extraer TODO el paquete");
        EXPECT_FALSE(called("prerequisites"));
    }
}

TEST_F(GameRun, MissingPrerequisitesAreReportedWithTheirFlags) {
    missing_ = {"Visual C++ 2005 SP1 x86 (8.0.50727.6195)", "DirectX June 2010 d3dx9_43.dll"};
    base::Error err = go();
    EXPECT_TRUE(err.is(base::errMissingPrerequisites)) << err.text();
    EXPECT_TRUE(err.is(base::errVC80RuntimeMissing));
    EXPECT_TRUE(err.is(base::errDirectXMissing));
    EXPECT_EQ(err.text(), prerequisiteError::fromMissing(missing_).error().text());
    EXPECT_FALSE(called("session"));

    missing_ = {"otra cosa"};
    err = go();
    EXPECT_TRUE(err.is(base::errMissingPrerequisites));
    EXPECT_FALSE(err.is(base::errVC80RuntimeMissing));
    EXPECT_FALSE(err.is(base::errDirectXMissing));
}

TEST_F(GameRun, RunningClientOfThisFolderIsRefusedBeforeTheConfigIsTouched) {
    running_ = 2;
    base::Error err = go();
    EXPECT_TRUE(err.is(errClientAlreadyRunning));
    EXPECT_EQ(err.text(), "ya hay cliente de esta carpeta en la sesion; cerrarlo y esperar >=10s");
    EXPECT_EQ(closed_, 2) << "every handle found is closed";
    EXPECT_EQ(scannedClient_, folder_ / "VuroGame.exe");
    EXPECT_FALSE(called("ensureINI"));
    EXPECT_EQ(testsupport::slurp(folder_ / "quorin" / "config.ini"), kINI);
    EXPECT_FALSE(fs::exists(folder_ / "quorin" / "config.ini.orig"));
    EXPECT_FALSE(called("launch"));
}

TEST_F(GameRun, SignedConfigNamingAnotherAddressIsRefusedAndLeftAlone) {
    base::Error err = go(base::Context::background(), builtIn_);
    EXPECT_TRUE(err.sameAs(base::errSignedIniMismatch)) << err.text();
    EXPECT_EQ(testsupport::slurp(folder_ / "quorin" / "config.ini"), kINI);
    EXPECT_FALSE(fs::exists(folder_ / "quorin" / "config.ini.orig"));
    EXPECT_FALSE(called("ensureINI"));
    EXPECT_FALSE(called("launch"));

    // A signed file without the [url] keys cannot be checked either.
    testsupport::put(folder_ / "quorin" / "config.ini", "[otro]\n");
    EXPECT_TRUE(go(base::Context::background(), builtIn_).sameAs(base::errSignedIniMismatch));
}

TEST_F(GameRun, SignedConfigAlreadyNamingTheServerRunsUntouched) {
    const std::string signedINI = *patchINI(kINI, "127.0.0.1");
    testsupport::put(folder_ / "quorin" / "config.ini", signedINI);
    base::Error err = go(base::Context::background(), builtIn_);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(testsupport::slurp(folder_ / "quorin" / "config.ini"), signedINI);
    EXPECT_FALSE(fs::exists(folder_ / "quorin" / "config.ini.orig"));
}

TEST_F(GameRun, UnsignedConfigIsRewrittenByEnsureINI) {
    base::Error err = go();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(testsupport::slurp(folder_ / "quorin" / "config.ini"), *patchINI(kINI, "127.0.0.1"));
    EXPECT_EQ(testsupport::slurp(folder_ / "quorin" / "config.ini.orig"), kINI);

    // Its failure is returned with the component named.
    testsupport::put(folder_ / "quorin" / "config.ini", "[otro]\n");
    err = go();
    EXPECT_TRUE(err.is(errIniURLs)) << err.text();
    EXPECT_TRUE(err.text().starts_with("config Pryx: ")) << err.text();
}

TEST_F(GameRun, FixtureCommandIsLoggedAndLaunched) {
    auto scope = base::withCancel(base::Context::background());
    scope.cancel();  // the windowless run follows the game whatever the caller's context says
    base::Error err = go(scope.ctx);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(launchedLine_, "5273 0 orvel:127.0.0.1");
    EXPECT_EQ(launchedClient_, folder_ / "VuroGame.exe");
    EXPECT_EQ(launchedFolder_, folder_);
    EXPECT_TRUE(sink_->has("comando=VuroGame.exe 5273 0 orvel:127.0.0.1 cwd=<paquete> verbo=runas\n")) << sink_->text;
    EXPECT_FALSE(waitCtxDone_);
    EXPECT_TRUE(lineZeroAtWait_) << "the command line is zeroed once launched";
    EXPECT_TRUE(events_.empty()) << "events belong to the account mode";
    const std::vector<std::string> order = {"verify",   "prerequisites", "session", "scan",      "ensureINI",
                                            "com-init", "launch",        "wait",    "com-uninit"};
    EXPECT_EQ(calls_, order);
}

TEST_F(GameRun, GameExitAndLaunchFailuresComeBackAndCOMIsUndone) {
    waitErr_ = base::errorf("%w: codigo 3", base::errGameExitCode);
    base::Error err = go();
    EXPECT_TRUE(err.is(base::errGameExitCode)) << err.text();
    EXPECT_EQ(calls_.back(), "com-uninit");

    calls_.clear();
    settings("grant");
    launchErr_ = base::Error::make("ShellExecuteExW runas: cancelado");
    err = go();
    EXPECT_TRUE(err.sameAs(launchErr_)) << err.text();
    EXPECT_FALSE(called("wait"));
    EXPECT_EQ(calls_.back(), "com-uninit");
}

TEST_F(GameRun, GrantModeLaunchesWithTheGrantAndLogsOnlyItsPlaceholder) {
    settings("grant");
    base::Error err = go();
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(called("grant-console"));
    EXPECT_EQ(launchedLine_, "777 0 orvel:127.0.0.1");
    EXPECT_TRUE(sink_->has("comando=VuroGame.exe <grant> 0 orvel:127.0.0.1 cwd=<paquete> verbo=runas\n"))
        << sink_->text;
    EXPECT_FALSE(sink_->has("777")) << sink_->text;
    EXPECT_TRUE(grantZeroAtWait_) << "the grant is zeroed once launched";
    EXPECT_TRUE(lineZeroAtWait_);
    EXPECT_TRUE(events_.empty());
}

TEST_F(GameRun, GrantFailureIsReturned) {
    settings("grant");
    const base::Error gone = base::Error::make("entrada incompleta");
    ops_.receiveGrant = [&](bool) -> base::Result<base::SecretBytes> { return base::fail(gone); };
    EXPECT_TRUE(go().sameAs(gone));
    EXPECT_FALSE(called("com-init"));
    EXPECT_FALSE(called("launch"));
}

TEST_F(GameRun, AccountModeReportsGrantThenStartedAndWipesTheKey) {
    settings("account");
    accountIdentity id = identity();
    auto scope = base::withCancel(base::Context::background());
    base::Error err = go(scope.ctx, std::nullopt, &id);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(events_, (std::vector<std::string>{"grant", "started"}));
    EXPECT_EQ(launchedLine_, "999 0 orvel:127.0.0.1");
    EXPECT_TRUE(sink_->has("comando=VuroGame.exe <grant> 0 orvel:127.0.0.1 cwd=<paquete> verbo=runas\n"))
        << sink_->text;
    EXPECT_FALSE(sink_->has("999")) << sink_->text;
    EXPECT_TRUE(keyZeroAfterStep_) << "the key is zeroed as soon as the grant is in";
    EXPECT_TRUE(lineZeroAtWait_) << "the command line is zeroed as soon as the game has it, not when it ends";
    EXPECT_TRUE(id.deviceKey.empty());
    const std::vector<std::string> order = {"verify",   "prerequisites", "session", "scan", "ensureINI",
                                            "com-init", "account-grant", "launch",  "wait", "com-uninit"};
    EXPECT_EQ(calls_, order);
    EXPECT_FALSE(called("grant-console"));
}

TEST_F(GameRun, AccountModeFollowingEndsWithTheWindowsCancellation) {
    settings("account");
    accountIdentity id = identity();
    auto scope = base::withCancel(base::Context::background());
    ops_.waitGame = [&](const base::Context& ctx, processHandlePtr, const base::Path&, std::uint32_t) {
        calls_.push_back("wait");
        scope.cancel();  // the launcher closes while the game runs
        return ctx.done() ? ctx.cause() : base::Error();
    };
    base::Error err = go(scope.ctx, std::nullopt, &id);
    EXPECT_TRUE(err.is(base::errCanceled)) << err.text();
    EXPECT_EQ(events_, (std::vector<std::string>{"grant", "started"}));
}

TEST_F(GameRun, CancelledBeforeTheGrantStartsNothing) {
    settings("account");
    accountIdentity id = identity();
    auto scope = base::withCancel(base::Context::background());
    scope.cancel();
    base::Error err = go(scope.ctx, std::nullopt, &id);
    EXPECT_TRUE(err.is(base::errCanceled)) << err.text();
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(called("launch"));
    EXPECT_TRUE(keyZeroAfterStep_);
    EXPECT_TRUE(id.deviceKey.empty());
    EXPECT_EQ(calls_.back(), "com-uninit");
}

TEST_F(GameRun, COMFailureNamesItsResult) {
    hr_ = static_cast<std::int32_t>(0x80010106u);  // RPC_E_CHANGED_MODE
    base::Error err = go();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "CoInitializeEx HRESULT=0x80010106");
    EXPECT_FALSE(called("launch"));
    EXPECT_FALSE(called("com-uninit")) << "nothing to undo";

    // S_FALSE (already initialised on this thread) is success and is undone.
    calls_.clear();
    hr_ = 1;
    err = go();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(calls_.back(), "com-uninit");
}

TEST_F(GameRun, RunIsTheWindowlessFixtureRun) {
    base::Error err = run(folder_, ops_);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(launchedLine_, "5273 0 orvel:127.0.0.1");
    // Without hashes the file is brought in line, never compared.
    EXPECT_TRUE(called("ensureINI"));
}

}  // namespace
}  // namespace launcher

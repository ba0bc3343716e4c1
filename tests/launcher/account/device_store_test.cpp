// The remembered device in a LOCALAPPDATA of the test's own, with a fake in
// place of DPAPI and of the account service. Runs natively and under Wine.
#include "launcher/account/device_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "launcher/account/grant_entry.h"
#include "launcher/entry/build_settings.h"
#include "launcher/entry/launcher_log.h"
#include "orvelplan/catalog/json.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "VR1_42_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherKey = "VR1_7_fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr std::string_view kStorageText =
    "no se pudo abrir la credencial DPAPI de este perfil; usa --forget-account y vuelve a entrar";

std::span<const std::uint8_t> bytes(std::string_view s) {
    return orvelplan::bytesOf(s);
}

// Stands in for DPAPI: a tag, four bytes naming the entropy, the data XORed;
// other entropy does not open it. Can be told to fail.
struct FakeProtect {
    bool failing = false;      // both ways
    bool failSealing = false;  // protecting only
    int calls = 0;

    static std::string seal(std::string_view plain, std::string_view entropy) {
        orvelplan::Digest d = orvelplan::sha256(entropy);
        std::string out = "FAKE" + std::string(reinterpret_cast<const char*>(d.data()), 4);
        for (char c : plain) out.push_back(static_cast<char>(c ^ 0x5A));
        return out;
    }
    static std::string open(std::string_view blob) {
        std::string plain;
        for (char c : blob.substr(8)) plain.push_back(static_cast<char>(c ^ 0x5A));
        return plain;
    }

    launcher::ProtectFunc fn() {
        return [this](std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy,
                      bool unprotect) -> base::Result<base::SecretBytes> {
            ++calls;
            if (failing || (failSealing && !unprotect)) return base::fail(base::errInvalid);
            std::string_view in(reinterpret_cast<const char*>(data.data()), data.size());
            std::string_view extra(reinterpret_cast<const char*>(entropy.data()), entropy.size());
            if (!unprotect) return base::SecretBytes::fromText(seal(in, extra));
            if (in.substr(0, 8) != seal("", extra)) return base::fail(base::errInvalid);
            return base::SecretBytes::fromText(open(in));
        };
    }
};

// Stands in for the account service's enroll call.
struct FakeEnroll {
    int calls = 0;
    std::string path, username, password;
    long long version = 0;
    bool enroll = false;
    base::Result<base::SecretBytes> answer = base::SecretBytes::fromText(kKey);

    enrollRequestFunc fn() {
        return [this](const base::Context&, std::string_view p, std::span<const accountField> body, bool e,
                      const config&) -> base::Result<base::SecretBytes> {
            ++calls;
            path = p;
            enroll = e;
            EXPECT_EQ(body.size(), 3u);
            if (body.size() == 3) {
                EXPECT_EQ(body[0].name, "username");
                EXPECT_EQ(body[1].name, "password");
                EXPECT_EQ(body[2].name, "launcher_version");
                EXPECT_TRUE(body[2].isNumber);
                username = body[0].text;
                password = body[1].text;
                version = body[2].number;
            }
            if (!answer) return base::fail(answer.error());
            return base::SecretBytes(answer->span());
        };
    }
};

// Console input and output in memory.
class MemoryReader final : public grantReader {
public:
    explicit MemoryReader(std::string input) : input_(std::move(input)) {}
    byteRead readByte(std::uint8_t& byte) override {
        if (next_ == input_.size()) return byteRead{.end = true};
        byte = static_cast<std::uint8_t>(input_[next_++]);
        return byteRead{.got = true};
    }

private:
    std::string input_;
    std::size_t next_ = 0;
};
class MemoryWriter final : public grantWriter {
public:
    base::Error writeText(std::string_view text) override {
        written += text;
        return base::Error();
    }
    std::string written;
};

class DeviceStore : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = base::getEnv("LOCALAPPDATA");
        base::setEnv("LOCALAPPDATA", base::pathText(tmp_.path()));
        ASSERT_EQ(openLauncherLog(base::pathText(tmp_.path())), LogOpen::opened);
        c_.ServiceURL = "https://cuentas.example:8443";
        c_.SPKI = std::string(64, 'a');
    }
    void TearDown() override {
        closeLog();
        base::setEnv("LOCALAPPDATA", saved_);
    }

    fs::path folder() const { return tmp_.path() / "Vuro"; }
    fs::path v2() const { return folder() / ("v2-" + launcher::Scope(c_.ServiceURL) + ".dpapi"); }
    // The version-1 name and entropy, worked out here from the pin.
    std::string v1Entropy(std::string_view pin) const {
        orvelplan::Digest d = orvelplan::sha256(c_.ServiceURL + '\0' + std::string(pin));
        return std::string(reinterpret_cast<const char*>(d.data()), d.size());
    }
    fs::path v1(std::string_view pin) const { return folder() / (base::hexEncode(v1Entropy(pin)) + ".dpapi"); }
    void putV1(std::string_view pin, std::string_view key) const {
        fs::create_directories(folder());
        testsupport::put(v1(pin), FakeProtect::seal(key, v1Entropy(pin)));
    }
    std::string log() const { return testsupport::slurp(folder() / "launcher.log"); }
    std::vector<std::string> folderNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
        return names;
    }
    // The plaintext sealed in the version-2 file, read as another program would.
    std::string v2Plaintext() const {
        launcher::credential rec;
        EXPECT_FALSE(orvelplan::decode(testsupport::slurp(v2()), rec));
        EXPECT_EQ(rec.Version, 2);
        EXPECT_EQ(rec.Scope, launcher::Scope(c_.ServiceURL));
        EXPECT_TRUE(rec.Entropy);
        auto cipher = base::base64Decode(rec.Cipher);
        EXPECT_TRUE(cipher);
        if (!cipher) return {};
        std::string blob(cipher->begin(), cipher->end());
        EXPECT_EQ(blob.substr(0, 8), FakeProtect::seal("", rec.Scope)) << "sealed with the scope as entropy";
        return FakeProtect::open(blob);
    }

    testsupport::TempDir tmp_{"vuro-device"};
    std::string saved_;
    config c_;
    FakeProtect protect_;
    FakeEnroll enroll_;
    base::Context ctx_ = base::Context::background();
};

void expectStorageError(const base::Error& err) {
    EXPECT_TRUE(err.is(base::errCredentialUnreadable)) << err.text();
    EXPECT_EQ(err.text(), kStorageText);
}

TEST_F(DeviceStore, RememberStoresNameAndKey) {
    auto key = enrollDevice(ctx_, "  jugador ", " clave secreta ", true, c_, protect_.fn(), enroll_.fn());
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->view(), kKey);
    EXPECT_EQ(enroll_.calls, 1);
    EXPECT_EQ(enroll_.path, "/v1/enroll");
    EXPECT_TRUE(enroll_.enroll);
    EXPECT_EQ(enroll_.username, "jugador");
    EXPECT_EQ(enroll_.password, "clave secreta");
    EXPECT_EQ(enroll_.version, launcherBuild());

    EXPECT_EQ(v2Plaintext(), std::string("QXD1", 4) + '\0' + "jugador" + '\0' + std::string(kKey));
    for (const auto& name : folderNames()) EXPECT_FALSE(name.starts_with(".device-")) << name;

    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->key.view(), kKey);
    EXPECT_EQ(stored->username, "jugador");
    EXPECT_NE(log().find("acceso recordar=si\n"), std::string::npos) << log();
}

TEST_F(DeviceStore, SavingAgainReplacesTheFile) {
    ASSERT_FALSE(saveDevice(bytes(kKey), "uno", c_, protect_.fn()));
    ASSERT_FALSE(saveDevice(bytes(kOtherKey), "", c_, protect_.fn()));
    EXPECT_EQ(v2Plaintext(), kOtherKey);
    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->key.view(), kOtherKey);
    EXPECT_EQ(stored->username, "");
    EXPECT_EQ(folderNames().size(), 2u) << "launcher.log and the device file only";
}

TEST_F(DeviceStore, SignInWithoutRememberForgetsTheEarlierDevice) {
    ASSERT_FALSE(saveDevice(bytes(kOtherKey), "antes", c_, protect_.fn()));
    putV1(c_.SPKI, kOtherKey);
    auto key = enrollDevice(ctx_, "jugador", "clave", false, c_, protect_.fn(), enroll_.fn());
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->view(), kKey) << "the key serves this start anyway";
    EXPECT_FALSE(fs::exists(v2()));
    EXPECT_FALSE(fs::exists(v1(c_.SPKI)));
    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().is(base::errNeedCredentials));
    EXPECT_NE(log().find("acceso recordar=no\n"), std::string::npos) << log();
}

TEST_F(DeviceStore, NothingRememberedAsksForCredentials) {
    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().is(base::errNeedCredentials));
    EXPECT_EQ(stored.error().text(), "ingresa tu usuario y contrasena");
    EXPECT_EQ(protect_.calls, 0);
}

TEST_F(DeviceStore, AccountLocationIsTheVersionOneDigest) {
    auto loc = accountLocation(c_);
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->path, v1(c_.SPKI));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loc->entropy.data()), 32), v1Entropy(c_.SPKI));
    auto path = devicePath(c_);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, v2());
}

TEST_F(DeviceStore, VersionOneFileMigratesWithoutName) {
    struct Case {
        std::string legacy;
    };
    for (const Case& k : {Case{""}, Case{std::string(64, 'b')}}) {
        SCOPED_TRACE("legacy pin: " + k.legacy);
        c_.LegacySPKI = k.legacy;
        std::string pin = k.legacy.empty() ? c_.SPKI : k.legacy;
        putV1(pin, kKey);

        auto stored = storedAccount(c_, protect_.fn());
        ASSERT_TRUE(stored) << stored.error().text();
        EXPECT_EQ(stored->key.view(), kKey);
        EXPECT_EQ(stored->username, "");
        EXPECT_EQ(v2Plaintext(), kKey) << "written at once, without user name";
        EXPECT_TRUE(fs::exists(v1(pin))) << "the version-1 file stays";

        // The next start reads the version-2 file.
        fs::remove(v1(pin));
        auto again = storedAccount(c_, protect_.fn());
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->key.view(), kKey);

        putV1(pin, kKey);
        ASSERT_FALSE(forgetAccount(c_));
        EXPECT_FALSE(fs::exists(v1(pin)));
        EXPECT_FALSE(fs::exists(v2()));
    }
}

TEST_F(DeviceStore, VersionOneFileOfAnotherPinIsNotUsed) {
    c_.LegacySPKI = std::string(64, 'b');
    putV1(c_.SPKI, kKey);  // named after the current pin, but the legacy pin decides
    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().is(base::errNeedCredentials));
}

TEST_F(DeviceStore, MigrationThatCannotSaveReturnsTheSaveError) {
    putV1(c_.SPKI, kKey);
    protect_.failSealing = true;
    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(stored);
    expectStorageError(stored.error());
    EXPECT_FALSE(fs::exists(v2()));
    EXPECT_TRUE(fs::exists(v1(c_.SPKI)));
}

TEST_F(DeviceStore, UnreadableVersionTwoNameIsTheStorageError) {
    putV1(c_.SPKI, kKey);
    fs::create_directories(v2());  // there, but not a file: no migration over it
    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(stored);
    expectStorageError(stored.error());
}

TEST_F(DeviceStore, UnreadableVersionOneFileIsTheStorageError) {
    fs::create_directories(folder());
    testsupport::put(v1(c_.SPKI), FakeProtect::seal(kKey, "otra entropia"));
    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(stored);
    expectStorageError(stored.error());
    EXPECT_FALSE(fs::exists(v2()));
}

TEST_F(DeviceStore, StoredKeyOfWrongFormIsRefused) {
    ASSERT_FALSE(saveDevice(bytes("VR1_42_NOTHEX"), "jugador", c_, protect_.fn()));
    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(stored);
    expectStorageError(stored.error());
}

TEST_F(DeviceStore, UnsetLocalAppDataFails) {
    base::setEnv("LOCALAPPDATA", "");
    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(stored);
    expectStorageError(stored.error());
    expectStorageError(forgetAccount(c_));
    expectStorageError(saveDevice(bytes(kKey), "", c_, protect_.fn()));
    auto path = devicePath(c_);
    ASSERT_FALSE(path);
    expectStorageError(path.error());
    auto loc = accountLocation(c_);
    ASSERT_FALSE(loc);
    EXPECT_EQ(loc.error().text(), "LOCALAPPDATA no disponible para guardar la clave protegida");
    EXPECT_EQ(forgetAccountV1(c_).text(), "LOCALAPPDATA no disponible para guardar la clave protegida");
}

TEST_F(DeviceStore, FileOfAnotherServiceIsRefused) {
    config other = c_;
    other.ServiceURL = "https://otro.example";
    ASSERT_FALSE(saveDevice(bytes(kKey), "jugador", other, protect_.fn()));
    auto otherPath = devicePath(other);
    ASSERT_TRUE(otherPath);
    fs::copy_file(*otherPath, v2());
    auto stored = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(stored);
    expectStorageError(stored.error());
}

TEST_F(DeviceStore, FileSizeLimits) {
    fs::create_directories(folder());
    testsupport::put(v2(), std::string(16385, ' '));
    auto big = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(big);
    expectStorageError(big.error());

    testsupport::put(v2(), "");
    auto empty = storedAccount(c_, protect_.fn());
    ASSERT_FALSE(empty);
    expectStorageError(empty.error());
}

TEST_F(DeviceStore, LongPasswordIsRefusedBeforeAnyRequest) {
    auto key = enrollDevice(ctx_, "jugador", std::string(257, 'p'), true, c_, protect_.fn(), enroll_.fn());
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is(base::errBadCredentials));
    EXPECT_EQ(key.error().text(), "credenciales incorrectas o acceso rechazado");
    EXPECT_EQ(enroll_.calls, 0);
    EXPECT_FALSE(fs::exists(v2()));

    auto fits = enrollDevice(ctx_, "jugador", std::string(256, 'p'), true, c_, protect_.fn(), enroll_.fn());
    EXPECT_TRUE(fits);
    EXPECT_EQ(enroll_.calls, 1);
}

TEST_F(DeviceStore, EnrollFailureIsReturnedUnchangedAndNothingIsStored) {
    ASSERT_FALSE(saveDevice(bytes(kOtherKey), "antes", c_, protect_.fn()));
    enroll_.answer = base::fail(base::errTooManyAttempts);
    auto key = enrollDevice(ctx_, "jugador", "clave", false, c_, protect_.fn(), enroll_.fn());
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().sameAs(base::errTooManyAttempts));
    EXPECT_TRUE(fs::exists(v2())) << "a failed sign-in changes nothing";
}

TEST_F(DeviceStore, PersistenceFailureIsLoggedAndReturned) {
    protect_.failing = true;
    auto key = enrollDevice(ctx_, "jugador", "clave", true, c_, protect_.fn(), enroll_.fn());
    ASSERT_FALSE(key);
    expectStorageError(key.error());
    EXPECT_NE(log().find("acceso recordar=si persistencia=error\n"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(v2()));
    for (const auto& name : folderNames()) EXPECT_FALSE(name.starts_with(".device-")) << name;
}

TEST_F(DeviceStore, FailedReplacementLeavesNoTemporaryFile) {
    fs::create_directories(v2() / "x");  // the target is a folder in use: the rename fails
    expectStorageError(saveDevice(bytes(kKey), "jugador", c_, protect_.fn()));
    EXPECT_TRUE(fs::is_directory(v2()));
    for (const auto& name : folderNames()) EXPECT_FALSE(name.starts_with(".device-")) << name;
    EXPECT_EQ(folderNames().size(), 2u) << "launcher.log and the folder in the way only";
}

TEST_F(DeviceStore, ForgetAccessLogsItsOrigin) {
    ASSERT_FALSE(saveDevice(bytes(kKey), "jugador", c_, protect_.fn()));
    EXPECT_FALSE(forgetAccess("pagina", c_));
    EXPECT_FALSE(fs::exists(v2()));
    EXPECT_NE(log().find("acceso olvidado origen=pagina\n"), std::string::npos) << log();
    EXPECT_FALSE(forgetAccess("pagina", c_)) << "nothing left to forget is fine";

    // A version-2 name that cannot be removed: a folder with something in it.
    fs::create_directories(v2() / "x");
    expectStorageError(forgetAccess("pagina", c_));
    EXPECT_NE(log().find("acceso olvido_error origen=pagina\n"), std::string::npos) << log();
}

TEST_F(DeviceStore, VersionOneFileThatCannotBeRemoved) {
    fs::create_directories(v1(c_.SPKI) / "x");
    base::Error v1err = forgetAccountV1(c_);
    EXPECT_EQ(v1err.text(), "no se pudo borrar la clave protegida");
    EXPECT_TRUE(v1err.is(errForgetKeyFile));
    expectStorageError(forgetAccount(c_));
}

TEST_F(DeviceStore, OnlyRejectedCredentialsForgetTheDevice) {
    ASSERT_FALSE(saveDevice(bytes(kKey), "jugador", c_, protect_.fn()));
    const base::Error others[] = {base::errServiceUnavailable, base::errTooManyAttempts, base::errPinMismatch,
                                  base::errCredentialUnreadable, base::Error()};
    for (const auto& err : others) {
        EXPECT_FALSE(forgetRejectedAccess(err, c_)) << err.text();
        EXPECT_TRUE(fs::exists(v2())) << err.text();
    }
    EXPECT_EQ(log().find("acceso olvid"), std::string::npos) << log();

    EXPECT_FALSE(forgetRejectedAccess(base::errorf("grant: %w", base::errBadCredentials), c_));
    EXPECT_FALSE(fs::exists(v2()));
    EXPECT_NE(log().find("acceso olvidado origen=rechazo\n"), std::string::npos) << log();
}

TEST_F(DeviceStore, SecretsNeverReachTheLog) {
    const std::string password = "Contrasena-Muy-Secreta-913";
    const std::string grant = "1987654321";
    ASSERT_TRUE(enrollDevice(ctx_, "jugador", password, true, c_, protect_.fn(), enroll_.fn()));
    ASSERT_TRUE(storedAccount(c_, protect_.fn()));
    ASSERT_TRUE(enrollDevice(ctx_, "jugador", password, false, c_, protect_.fn(), enroll_.fn()));
    ASSERT_FALSE(saveDevice(bytes(kKey), "jugador", c_, protect_.fn()));
    EXPECT_FALSE(forgetRejectedAccess(base::errBadCredentials, c_));
    protect_.failing = true;
    EXPECT_FALSE(enrollDevice(ctx_, "jugador", password, true, c_, protect_.fn(), enroll_.fn()));

    // A grant typed at the console, then the command logged with its log form.
    auto reader = std::make_shared<MemoryReader>(grant + "\r\n");
    MemoryWriter prompts;
    auto typed = readGrant(reader, prompts, 3, std::chrono::seconds(30));
    ASSERT_TRUE(typed) << typed.error().text();
    EXPECT_EQ(typed->view(), grant);
    logCommand(tmp_.path() / "juego" / "VuroGame.exe", tmp_.path() / "juego", "<grant> 0 orvel:10.1.2.3");

    std::string text = log();
    EXPECT_NE(text.find("comando=VuroGame.exe <grant> 0 orvel:10.1.2.3 cwd=<paquete> verbo=runas\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("acceso recordar=si"), std::string::npos) << text;
    const std::string keyDigits(kKey.substr(kKey.rfind('_') + 1));
    for (const std::string& secret : {password, std::string(kKey), keyDigits, grant, base::pathText(tmp_.path())}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    }
}

}  // namespace
}  // namespace launcher

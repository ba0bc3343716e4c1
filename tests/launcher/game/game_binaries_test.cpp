// The game binary check: digests, the error records that name the file, the
// catalog's digests and the log lines. Runs natively and under Wine.
#include "launcher/game/game_binaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "tests/launcher/log_capture.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr std::string_view kAbcUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
constexpr std::string_view kAbcLower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

using logtest::MemorySink;

class GameBinaries : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<MemorySink>();
        base::logger().setSink(sink_);
    }
    void TearDown() override { base::logger().setSink(nullptr); }

    testsupport::TempDir dir_{"vuro-gamebin"};
    std::shared_ptr<MemorySink> sink_;
};

TEST_F(GameBinaries, VerifyGameFileCases) {
    dir_.put("VuroGame.exe", "abc");
    dir_.put("qxmods.dll", "abc");
    const std::string other = "0000000000000000000000000000000000000000000000000000000000000000";
    struct Case {
        const char* what;
        const char* name;
        std::string expected;
        bool ok;
        std::string text;  // the error's text when not ok
        bool missingGameFiles;
        bool gameFile;
    };
    const Case cases[] = {
        {"upper-case expected", "VuroGame.exe", std::string(kAbcUpper), true, "", false, false},
        {"lower-case expected", "qxmods.dll", std::string(kAbcLower), true, "", false, false},
        {"mixed-case expected", "qxmods.dll", "Ba7816bF8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015Ad", true,
         "", false, false},
        {"altered library", "qxmods.dll", other, false, base::format("qxmods.dll SHA inesperado: %s", kAbcUpper), false,
         true},
        {"altered client", "VuroGame.exe", other, false, base::format("VuroGame.exe SHA inesperado: %s", kAbcUpper),
         false, true},
        {"empty expected never matches", "VuroGame.exe", "", false,
         base::format("VuroGame.exe SHA inesperado: %s", kAbcUpper), false, true},
        {"expected with a prefix of the digest", "qxmods.dll", std::string(kAbcLower.substr(0, 63)), false,
         base::format("qxmods.dll SHA inesperado: %s", kAbcUpper), false, true},
        {"missing other file", "Vuro.exe", std::string(kAbcLower), false,
         "faltan archivos del juego: falta Vuro.exe; extraer TODO el paquete", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = verifyGameFile(dir_.path(), c.name, c.expected);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text());
        if (c.ok) {
            EXPECT_EQ(*r, kAbcUpper);
            continue;
        }
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(r.error().is(base::errMissingGameFiles), c.missingGameFiles);
        EXPECT_EQ(r.error().is(base::errGameFile), c.gameFile);
    }
}

TEST_F(GameBinaries, MissingClientIsTheSharedErrorItself) {
    auto r = verifyGameFile(dir_.path(), "VuroGame.exe", kAbcLower);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().sameAs(base::errMissingGameFiles));
    EXPECT_EQ(r.error().text(), "faltan archivos del juego");
    EXPECT_FALSE(r.error().is(base::errGameFile));

    // A missing game folder means a missing client too.
    auto gone = verifyGameFile(dir_.path() / "no-such-folder", "VuroGame.exe", kAbcLower);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().sameAs(base::errMissingGameFiles));
}

TEST_F(GameBinaries, OtherReadFailuresPassThrough) {
    fs::create_directories(dir_.path() / "VuroGame.exe");  // a folder where the client should be
    auto r = verifyGameFile(dir_.path(), "VuroGame.exe", kAbcLower);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(base::errMissingGameFiles)) << r.error().text();
    EXPECT_FALSE(r.error().is(base::errGameFile)) << r.error().text();
}

TEST_F(GameBinaries, LinkedClientIsRefusedNotFollowed) {
    dir_.put("real.exe", "abc");
    std::error_code ec;
    fs::create_symlink(dir_.path() / "real.exe", dir_.path() / "VuroGame.exe", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    auto r = verifyGameFile(dir_.path(), "VuroGame.exe", kAbcLower);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::errUpdateRejected)) << r.error().text();
}

TEST_F(GameBinaries, LargeFileHashesWhole) {
    // Larger than the read buffer and not a multiple of it.
    std::string content(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    dir_.put("VuroGame.exe", content);
    const std::string want = upper(orvelplan::sha256Hex(content));
    auto r = verifyGameFile(dir_.path(), "VuroGame.exe", want);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, want);
    content.back() ^= 1;
    dir_.put("VuroGame.exe", content);
    auto changed = verifyGameFile(dir_.path(), "VuroGame.exe", want);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(),
              base::format("VuroGame.exe SHA inesperado: %s", upper(orvelplan::sha256Hex(content))));
}

TEST_F(GameBinaries, VerifyGameBinariesCases) {
    const std::string client = "client bytes";
    const std::string mods = "mods bytes";
    const std::string clientHex = upper(orvelplan::sha256Hex(client));
    const std::string modsHex = upper(orvelplan::sha256Hex(mods));
    const std::string okClient = "cliente SHA256=" + clientHex + " OK";
    const std::string okMods = "qxmods.dll SHA256=" + modsHex + " OK";
    const std::string wrong(64, 'f');
    struct Case {
        const char* what;
        bool haveClient;
        const char* modsContent;  // nullptr: no library file
        std::string game;
        std::string mods;
        std::string error;  // empty: success
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"both match", true, mods.c_str(), orvelplan::sha256Hex(client), modsHex, "", {okClient, okMods}},
        {"empty mods skips the library", true, nullptr, clientHex, "", "", {okClient}},
        {"empty mods skips even an altered library", true, "other bytes", clientHex, "", "", {okClient}},
        {"missing client", false, mods.c_str(), clientHex, modsHex, "faltan archivos del juego", {}},
        {"altered client stops before the library",
         true,
         nullptr,
         wrong,
         modsHex,
         "VuroGame.exe SHA inesperado: " + clientHex,
         {}},
        {"missing library",
         true,
         nullptr,
         clientHex,
         modsHex,
         "faltan archivos del juego: falta qxmods.dll; extraer TODO el paquete",
         {okClient}},
        {"altered library",
         true,
         "other bytes",
         clientHex,
         modsHex,
         "qxmods.dll SHA inesperado: " + upper(orvelplan::sha256Hex(std::string("other bytes"))),
         {okClient}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir game("vuro-gamebin-case");
        if (c.haveClient) game.put("VuroGame.exe", client);
        if (c.modsContent) game.put("qxmods.dll", c.modsContent);
        sink_->lines.clear();
        base::Error err = verifyGameBinaries(game.path(), c.game, c.mods);
        EXPECT_EQ(err.text(), c.error);
        EXPECT_EQ(sink_->messages(), c.log);
    }
}

orvelplan::File entry(std::string path, std::string sha) {
    orvelplan::File f;
    f.path = std::move(path);
    f.sha256 = std::move(sha);
    return f;
}

TEST(CatalogGameHashes, Cases) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    const std::string c(64, 'c');
    const std::string failText =
        "no se pudo verificar/aplicar la actualizacion: faltan las rutas VuroGame.exe o qxmods.dll en el catalogo "
        "firmado";
    struct Case {
        const char* what;
        std::vector<orvelplan::File> files;
        bool ok;
        gameBinaryHashes want;
    };
    const Case cases[] = {
        {"both present", {entry("Vuro.exe", c), entry("VuroGame.exe", a), entry("qxmods.dll", b)}, true, {a, b}},
        {"letter case ignored", {entry("VUROGAME.EXE", a), entry("QxMods.DLL", b)}, true, {a, b}},
        {"later entry wins",
         {entry("VuroGame.exe", a), entry("qxmods.dll", b), entry("vurogame.exe", c)},
         true,
         {c, b}},
        {"no library entry", {entry("VuroGame.exe", a), entry("data/qxmods.dll", b)}, false, {}},
        {"no client entry", {entry("qxmods.dll", b), entry("bin/VuroGame.exe", a)}, false, {}},
        {"empty digest", {entry("VuroGame.exe", a), entry("qxmods.dll", "")}, false, {}},
        {"later empty digest replaces",
         {entry("VuroGame.exe", a), entry("qxmods.dll", b), entry("VuroGame.exe", "")},
         false,
         {}},
        {"empty catalog", {}, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        orvelplan::Manifest m;
        m.files = k.files;
        auto r = catalogGameHashes(m);
        ASSERT_EQ(r.has_value(), k.ok) << (r ? r->game : r.error().text());
        if (k.ok) {
            EXPECT_EQ(*r, k.want);
        } else {
            EXPECT_EQ(r.error().text(), failText);
            EXPECT_TRUE(r.error().is(base::errUpdateFailed));
        }
    }
}

TEST(GameFileError, TextsAndMarkers) {
    base::Error altered = gameFileError{"qxmods.dll", std::string(64, 'A')}.error();
    EXPECT_EQ(altered.text(), "qxmods.dll SHA inesperado: " + std::string(64, 'A'));
    EXPECT_TRUE(altered.is(base::errGameFile));
    EXPECT_FALSE(altered.is(base::errMissingGameFiles));

    base::Error missing = gameFileError{"qxmods.dll", ""}.error();
    EXPECT_EQ(missing.text(), "faltan archivos del juego: falta qxmods.dll; extraer TODO el paquete");
    EXPECT_TRUE(missing.is(base::errGameFile));
    EXPECT_TRUE(missing.is(base::errMissingGameFiles));
}

}  // namespace
}  // namespace launcher

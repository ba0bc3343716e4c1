// Shared pieces of the tool's tests: a key, a small game folder, and the
// tool run in-process with its output captured.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "orvelplan/catalog/crypto.h"
#include "tests/support/temp_dir.h"
#include "tools/orvel/commands.h"
#include "tools/orvel/keys.h"

namespace orvel::tooltest {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline ToolRun run(const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    ToolRun r;
    r.status = runCommand(argv, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

inline std::string text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string u8(const std::filesystem::path& p) {
    return base::pathText(p);
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Release 1 of a small game: root files, managed folders, one duplicate content.
inline Files sampleGame() {
    return {
        {"Vuro.exe", "launcher v1"},
        {"VuroGame.exe", "client v1 " + std::string(3000, 'g')},
        {"qxmods.dll", "mods v1"},
        {"orvel.ini", "[orvel]\nmode=account\n"},
        {"data/maps/a.dat", std::string(5000, 'a')},
        {"data/maps/b.dat", "bbbb"},
        {"data/copy.dat", std::string(5000, 'a')},  // same content as a.dat
        {"quorin/config.ini", "[quorin]\n"},
        {"data/empty.dat", ""},
    };
}

struct Workspace {
    ::testsupport::TempDir root{"orvel-test"};
    std::filesystem::path key = root.path() / "release.pem";
    std::filesystem::path game = root.path() / "game";
    std::filesystem::path origin = root.path() / "origin";
    std::string publicHex;

    Workspace() {
        auto pub = generateKeyFile(key);
        EXPECT_TRUE(pub) << pub.error().text();
        if (pub) publicHex = *pub;
        std::filesystem::create_directories(game);
    }
    void putGame(const Files& files) const {
        for (const auto& [path, content] : files) root.put("game/" + path, content);
    }
    orvelplan::PublicKey publicKey() const { return *parsePublicKeyHex(publicHex); }

    std::vector<std::string> publishArgs(int sequence, const std::string& baseURL = "https://127.0.0.1:8443") const {
        return {"publish",
                "--key",
                u8(key),
                "--game",
                u8(game),
                "--out",
                u8(origin),
                "--base-url",
                baseURL,
                "--sequence",
                std::to_string(sequence)};
    }
    std::vector<std::string> refreshArgs() const { return {"refresh", "--key", u8(key), "--out", u8(origin)}; }
};

}  // namespace orvel::tooltest

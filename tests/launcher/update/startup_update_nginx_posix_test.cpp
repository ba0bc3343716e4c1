// The update before sign-in against nginx, a real static origin, from a kit
// to the first release, then to the next one, then confirmed current.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "launcher/update/startup_update.h"
#include "tests/launcher/release_origin.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

using base::Error;

origintest::Files release(const std::string& tag) {
    return {
        {"Vuro.exe", "lanzador 15"},
        {"orvel.ini", "[orvel]\nmode=account\n"},
        {"VuroGame.exe", "cliente " + tag + std::string(70000, 'g')},
        {"qxmods.dll", "mods " + tag},
        {"data/maps/a.dat", std::string(200000, 'a') + tag},
    };
}

TEST(StartupUpdateNginx, KitToFirstReleaseToNext) {
    if (!::testsupport::nginxAvailable()) GTEST_SKIP() << "nginx no esta instalado en /usr/sbin/nginx";
    const std::string ip = "127.0.62.15";
    ::testsupport::TempDir docroot{"vuro-arranque-nginx-raiz"};
    ::testsupport::TempDir prefix{"vuro-arranque-nginx"};
    ::testsupport::TempDir game{"vuro-arranque-nginx-juego"};
    orvelplan::testsupport::TestCA ca{"CA de prueba del arranque con nginx"};
    orvelplan::testsupport::TempFile caFile{"vuro-arranque-nginx-ca", ca.pem()};
    auto id = ca.issue(("IP:" + ip).c_str());
    ::testsupport::Nginx server(ip, docroot.path(), ::testsupport::pemOf(nullptr, id.cert.get()),
                                ::testsupport::pemOf(id.key.get(), nullptr), prefix.path());
    ASSERT_TRUE(server.ok()) << server.error();

    game.put("Vuro.exe", "lanzador 15");
    game.put("orvel.ini", "[orvel]\nmode=account\n");
    updateOps ops;
    ops.settings.publicKeyHex = origintest::releaseKeyHex();
    ops.settings.releaseURL = server.origin() + "/.release.json";
    ops.settings.origins = server.origin();
    ops.settings.build = 15;
    ops.settings.open.http.caFile = caFile.path();
    ops.checkClosed = [](const base::Path&) { return Error(); };
    ops.startHelper = [](const base::Path&, std::string_view, std::string_view) { return base::errUpdateFailed; };

    const struct {
        std::string tag;
        std::int64_t sequence;
        bool publish;
        std::vector<std::string> shown;
    } steps[] = {
        {"r1",
         1,
         true,
         {"install-prepare", "install-packs", "install-check", "install-files", "install-apply", "install-verify"}},
        {"r2", 2, true, {"check", "download", "apply", "verify"}},
        {"r2", 2, false, {"check"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.tag + (step.publish ? " publicada" : " vigente"));
        if (step.publish) {
            origintest::Published p;
            // The client stays out of the pack so staging downloads it.
            ASSERT_EQ(origintest::publish(docroot.path(), release(step.tag), step.sequence, 2, server.origin(),
                                          server.origin(), {0, 1, 3, 4}, p),
                      "");
        }
        std::vector<std::string> shown;
        postFn post = [&](uiEvent ev) {
            if (ev.progress || !ev.event.empty()) return;
            if (shown.empty() || shown.back() != ev.phase) shown.push_back(ev.phase);
        };
        startupRelease s;
        Error err = s.updateBeforeLogin(base::Context::background(), game.path(), post, config{}, ops);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(shown, step.shown);
        ASSERT_TRUE(s.verified.has_value());
        EXPECT_EQ(s.verified->anchor.sequence, step.sequence);
        for (const auto& [path, content] : release(step.tag)) EXPECT_TRUE(game.get(path) == content) << path;
    }
}

}  // namespace
}  // namespace launcher

// A game folder opened as a slot store, with an origin in memory and a clock
// that stands still, for the tests of preparation, verification and rollback.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelplan/store/installer.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/fake_http.h"
#include "tests/support/temp_dir.h"

namespace orvelplan::testing {

using Files = std::vector<std::pair<std::string, std::string>>;  // path, content

struct GameFolder {
    ::testsupport::TempDir dir;
    std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
    Installer in;
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};

    explicit GameFolder(std::string_view stem) : dir(stem) {
        std::vector<std::string> origins = {"https://cdn.example"};
        auto opened = OpenSlotInstaller(dir.path(), testPublic(), origins, [](std::string_view p) { return SafePath(p); });
        EXPECT_TRUE(opened) << opened.error().text();
        in = std::move(*opened);
        in.Options.HTTP = http;
        in.Options.Now = &clock;
        in.Options.retryDelay = [](int) { return std::chrono::nanoseconds(0); };
    }

    // A release whose files hold the given texts, each published on the origin.
    Manifest release(std::int64_t seq, const Files& files) {
        Manifest m = sampleManifest();
        m.sequence = seq;
        m.release = "r" + std::to_string(seq);
        m.files.clear();
        for (const auto& [path, text] : files) {
            std::string url = "https://cdn.example/r" + std::to_string(seq) + "/" + path;
            m.files.push_back({path, url, static_cast<std::int64_t>(text.size()), sha256Hex(text)});
            http->answers[url] = {200, text};
        }
        return m;
    }
    void install(const Files& files) {
        for (const auto& [path, text] : files) dir.put(path, text);
    }
    // What a finished transaction leaves: the files live (when given), the
    // stored catalog, the active release and the highest anchor.
    Anchor activate(const Manifest& m, const Files& files = {}) {
        install(files);
        Anchor a{m.sequence, sha256Hex(*json(m))};
        dir.put(store::catalog(a.digest), signManifest(m));
        dir.put(std::string(store::kActive), *json(slotState{2, ".", a, std::nullopt}));
        dir.put(std::string(store::kHighest), *json(a));
        return a;
    }
};

}  // namespace orvelplan::testing

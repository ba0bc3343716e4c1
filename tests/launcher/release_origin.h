// Test support: an update origin for the launcher's tests. Releases are
// published into a folder the way the administrators' tool lays them out
// (file objects under "/r<sequence>/", the signed catalog, the signed release
// head, and optionally one pack with its signed index), and the folder is
// served over HTTPS on a loopback address and port 8443 by a small server in
// the test's own process. OpenSSL's socket functions wrap Winsock and BSD
// sockets alike, so the same origin serves natively and under Wine.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/fresh/pack_writer.h"
#include "orvelplan/store/installer.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/published_release.h"

namespace launcher::origintest {

namespace fs = std::filesystem;
using orvelplan::testsupport::Conn;
using orvelplan::testsupport::HttpRequest;
using orvelplan::testsupport::Identity;
using orvelplan::testsupport::kNoSocket;

// The release key of the test program, and its public half as the build holds it.
inline const orvelplan::SigningKey& releaseKey() {
    static const orvelplan::SigningKey key = *orvelplan::SigningKey::generate();
    return key;
}
inline std::string releaseKeyHex() {
    return base::hexEncode(releaseKey().publicKey());
}

using Files = std::vector<std::pair<std::string, std::string>>;  // catalog path, content

struct Published {
    orvelplan::Manifest catalog;
    orvelplan::Anchor anchor;
};

inline std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Publishes one release into docroot: objects on fileOrigin, the catalog,
// the head, and, when packed is not empty, one pack on packOrigin holding the
// files whose indexes packed lists (the rest come through staging; a pack
// index published before stays as it was). Empty text on success, else what
// failed.
inline std::string publish(const fs::path& docroot, const Files& files, std::int64_t sequence, std::int64_t minLauncher,
                           const std::string& fileOrigin, const std::string& packOrigin,
                           const std::vector<std::size_t>& packed, Published& out) {
    const std::string dir = "r" + std::to_string(sequence);
    std::vector<::testsupport::ReleaseSource> sources;
    for (const auto& [path, content] : files) {
        const fs::path object = docroot / dir / fs::path(path);
        ::testsupport::writeAll(object, content);
        sources.push_back({path, object});
    }
    const fs::path indexFile = docroot / ".packs.json";
    std::error_code ec;
    const bool hadIndex = fs::exists(indexFile, ec);
    const std::string previousIndex = hadIndex ? ::testsupport::readAll(indexFile) : std::string();
    std::vector<std::vector<std::size_t>> packs;
    if (!packed.empty()) packs.push_back(packed);
    ::testsupport::PublishedRelease release;
    if (std::string err = ::testsupport::publishRelease(docroot, sources, packs, releaseKey(), fileOrigin, packOrigin,
                                                        sequence, unixNow(), release, minLauncher);
        !err.empty()) {
        return err;
    }
    if (packed.empty()) {
        if (hadIndex) {
            ::testsupport::writeAll(indexFile, previousIndex);
        } else {
            fs::remove(indexFile, ec);
        }
    }
    out.catalog = release.catalog;
    out.anchor = release.anchor;

    orvelplan::releaseHead head;
    head.schema = 1;
    head.channel = "orvel";
    head.anchor = out.anchor;
    head.envelope_sha256 = orvelplan::sha256Hex(release.catalogEnvelope);
    head.envelope_size = static_cast<std::int64_t>(release.catalogEnvelope.size());
    head.expires_at = out.catalog.expires_at;
    auto headPayload = orvelplan::json(head);
    if (!headPayload) return "cabecera: " + headPayload.error().text();
    auto headEnvelope = orvelplan::makeEnvelope(orvelplan::kReleaseHeadTag, *headPayload, releaseKey());
    if (!headEnvelope) return "firma de la cabecera: " + headEnvelope.error().text();
    // The head after the catalog, as a publication does.
    ::testsupport::writeAll(docroot / ".release.head.json", *headEnvelope);
    return {};
}

// Serves the files of docroot (GET and HEAD, whole files) over HTTPS on
// ip:8443 and records every request target in arrival order.
class FolderOrigin {
public:
    FolderOrigin(std::string ip, fs::path docroot, const Identity& id)
        : ip_(std::move(ip)),
          docroot_(std::move(docroot)),
          server_(
              id, [this](Conn& c) { answer(c); }, options(ip_)) {}
    FolderOrigin(const FolderOrigin&) = delete;
    FolderOrigin& operator=(const FolderOrigin&) = delete;

    std::string origin() const { return server_.origin(); }
    std::string catalogURL() const { return origin() + "/.release.json"; }

    // Request targets seen since the last call.
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(seen_, {});
    }

    void stop() { server_.stop(); }

private:
    static orvelplan::testsupport::ServerOptions options(const std::string& ip) {
        orvelplan::testsupport::ServerOptions o;
        o.ip = ip.c_str();
        o.port = 8443;
        return o;
    }

    void answer(Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            {
                std::lock_guard lock(mu_);
                seen_.push_back(req.target);
            }
            const std::string rel = req.target.substr(1);
            const fs::path file = docroot_ / fs::path(rel);
            std::error_code ec;
            const bool found = rel.find("..") == std::string::npos && fs::is_regular_file(file, ec);
            const std::string body = found ? ::testsupport::readAll(file) : std::string();
            std::string resp = orvelplan::testsupport::httpResponse(found ? 200 : 404, body);
            if (req.method == "HEAD") resp.resize(resp.size() - body.size());
            if (!c.write(resp)) return;
        }
    }

    std::string ip_;
    fs::path docroot_;
    std::mutex mu_;
    std::vector<std::string> seen_;
    orvelplan::testsupport::TlsServer server_;  // last: stops before what its handler uses goes
};

}  // namespace launcher::origintest

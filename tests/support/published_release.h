// Test support: a release published as static files, as an update origin
// holds it for a first installation: the signed catalog "/.release.json",
// the signed pack index "/.packs.json" and the packs under "/packs/".
#pragma once

#include <openssl/pem.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/fresh/pack_writer.h"

namespace testsupport {

inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeAll(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a release looks like to the engine and where its parts were written.
struct PublishedRelease {
    orvelplan::Manifest catalog;
    orvelplan::Anchor anchor;
    std::string catalogEnvelope;
    orvelplan::packIndex index;
    std::string indexEnvelope;
};

struct ReleaseSource {
    std::string path;              // catalog path
    std::filesystem::path source;  // file with its content
};

// Signs out.index again into out.indexEnvelope and docroot/.packs.json.
inline std::string signIndex(const std::filesystem::path& docroot, const orvelplan::SigningKey& key,
                             PublishedRelease& out) {
    auto payload = orvelplan::json(out.index);
    if (!payload) return "indice: " + payload.error().text();
    auto env = orvelplan::makeEnvelope(orvelplan::kPackIndexTag, *payload, key);
    if (!env) return "firma del indice: " + env.error().text();
    out.indexEnvelope = *env;
    writeAll(docroot / ".packs.json", out.indexEnvelope);
    return {};
}

// Publishes files into docroot: catalog file URLs on fileOrigin, packs on
// packOrigin; packs[i] lists the indexes (into files) of the objects of pack
// i (an object already in that pack is added once). Empty error text on success.
inline std::string publishRelease(const std::filesystem::path& docroot, const std::vector<ReleaseSource>& files,
                                  const std::vector<std::vector<std::size_t>>& packs, const orvelplan::SigningKey& key,
                                  const std::string& fileOrigin, const std::string& packOrigin, std::int64_t sequence,
                                  std::int64_t now, PublishedRelease& out, std::int64_t minLauncher = 2) {
    namespace fs = std::filesystem;
    out = PublishedRelease{};
    orvelplan::Manifest& m = out.catalog;
    m.schema = 1;
    m.channel = "orvel";
    m.sequence = sequence;
    m.release = "r" + std::to_string(sequence);
    m.min_launcher = minLauncher;
    m.issued_at = now - 3600;
    m.expires_at = now + 7 * 86400;
    for (const ReleaseSource& f : files) {
        const std::string bytes = readAll(f.source);
        m.files.push_back({f.path, fileOrigin + "/r" + std::to_string(sequence) + "/" + f.path,
                           static_cast<std::int64_t>(bytes.size()), orvelplan::sha256Hex(bytes)});
    }
    auto payload = orvelplan::json(m);
    if (!payload) return "catalogo: " + payload.error().text();
    out.anchor = orvelplan::Anchor{sequence, orvelplan::sha256Hex(*payload)};
    auto env = orvelplan::makeEnvelope(orvelplan::kCatalogTag, *payload, key);
    if (!env) return "firma del catalogo: " + env.error().text();
    out.catalogEnvelope = *env;
    writeAll(docroot / ".release.json", out.catalogEnvelope);

    orvelplan::packIndex& idx = out.index;
    idx.schema = 1;
    idx.channel = "orvel";
    idx.anchor = out.anchor;
    idx.expires_at = now + 86400;
    const fs::path tmp = docroot / "packs" / "nuevo.tar.gz";
    fs::create_directories(docroot / "packs");
    for (const auto& group : packs) {
        std::vector<orvelplan::packObject> objects;
        for (std::size_t i : group) {
            const orvelplan::File& f = m.files.at(i);
            bool seen = false;
            for (const auto& o : objects) seen = seen || o.sha256 == f.sha256;
            if (!seen) objects.push_back({f.sha256, f.size, files.at(i).source});
        }
        std::error_code ec;
        fs::remove(tmp, ec);
        auto written = orvelplan::writePack(tmp, objects);
        if (!written) return "paquete: " + written.error().text();
        fs::rename(tmp, docroot / "packs" / (written->sha256 + ".tar.gz"));
        idx.packs.push_back({packOrigin + "/packs/" + written->sha256 + ".tar.gz", written->sha256, written->size});
    }
    return signIndex(docroot, key, out);
}

inline std::string pemOf(EVP_PKEY* key, X509* cert) {
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem) return {};
    bool ok = key ? PEM_write_bio_PrivateKey(mem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                  : PEM_write_bio_X509(mem, cert) == 1;
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    std::string out = ok ? std::string(data, static_cast<std::size_t>(n)) : std::string();
    BIO_free(mem);
    return out;
}

}  // namespace testsupport

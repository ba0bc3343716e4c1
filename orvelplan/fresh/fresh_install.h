// First installation from packs: a folder holding only the launcher and
// orvel.ini is filled from the signed pack index's packs, downloaded in
// parallel with resumption and retries, and the release is recorded as the
// folder's base. What the packs could not deliver comes afterwards from the
// ordinary update. An interrupted installation resumes on the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/fresh/pack_extract.h"
#include "orvelplan/fresh/pack_fetch.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/store/installer.h"

namespace orvelplan {

inline constexpr std::size_t kPacksMax = 4096;  // packs in an index, entries of done
inline constexpr std::int64_t kPackSizeMax = 2147483648;
inline constexpr std::int64_t kPacksTotalMax = 68719476736;  // 64 GiB
inline constexpr int kPackWorkersMax = 8;
inline constexpr std::uint64_t kFreshSpaceMargin = 268435456;  // 256 MiB
inline constexpr std::chrono::seconds kFreshMeasurementInterval{30};

// The fresh state (store::kFresh).
struct freshState {
    int schema = 0;
    Anchor anchor;                  // the release being installed
    std::vector<std::string> done;  // SHA-256 of every pack finished (installed or given up)
    bool complete = false;          // finished, base catalog stored
    // Files this installation wrote (and hashed while writing) for anchor
    // whose measurements store::kMeasurements may not hold yet: it is saved
    // at most every kFreshMeasurementInterval, this state after every pack,
    // so a killed installation still knows what it wrote. Key "./" + path.
    // The plan that follows trusts these files, and nothing else, unread.
    std::map<std::string, measurement> placed{};

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("anchor", anchor);
        v("done", done);
        v("complete", complete);
        v("placed", placed, omitEmpty);
    }
};

// One pack of the index.
struct pack {
    std::string url;
    std::string sha256;  // of the whole pack file
    std::int64_t size = 0;

    template <class V>
    void jsonFields(V& v) {
        v("url", url);
        v("sha256", sha256);
        v("size", size);
    }
};

// The payload of the pack index.
struct packIndex {
    int schema = 0;
    std::string channel;
    Anchor anchor;  // its members stand at the index's own level
    std::int64_t expires_at = 0;
    std::vector<pack> packs;

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("channel", channel);
        anchor.jsonFields(v);
        v("expires_at", expires_at);
        v("packs", packs);
    }
};

// The fresh state; none when store::kFresh does not exist. A document
// that breaks a rule is refused (errUpdateRejected).
[[nodiscard]] base::Result<std::optional<freshState>> readFresh(Installer& in);
// Success when every name directly in the folder is the launcher, orvel.ini
// or the store (any letter case); otherwise base::errFreshNeedsEmptyFolder.
[[nodiscard]] base::Error freshFolder(Installer& in);
// The pack index's URL beside the catalog's ("/.release.json" becomes
// "/.packs.json"); empty when the catalog URL has another path or ends with
// an empty query marker.
[[nodiscard]] std::string packsEndpoint(std::string_view catalogURL);
// The index of a signed envelope, made for the catalog's release or an older
// one; every refusal is errUpdateRejected.
[[nodiscard]] base::Result<packIndex> verifyPackIndex(Installer& in, std::string_view envelope, std::int64_t sequence,
                                                      std::string_view digest);
// The verified index for the catalog, or none (phases "paquetes-sin-indice"
// and "paquetes-indice-rechazado" say why).
[[nodiscard]] std::optional<packIndex> packIndexFor(Installer& in, const base::Context& ctx,
                                                    std::string_view catalogURL, std::int64_t sequence,
                                                    std::string_view digest);
// Downloads and unpacks the packs state has not finished, up to
// kPackWorkersMax at once; state.done and store::kFresh grow after every
// pack. The first failure cancels the rest and is returned.
[[nodiscard]] base::Error installPacks(Installer& in, const base::Context& ctx, const packIndex& index,
                                       freshState& state, measurementCache& cache, const std::function<void()>& pulse,
                                       const Manifest& catalog);
// One pack: fetched, unpacked, its part file removed. A damaged pack is given
// up (phase "paquete-omitido:" + 12 hex digits) with success; a download that
// kept failing is base::errCatalogDownload joined with its cause.
[[nodiscard]] base::Error installPack(Installer& in, const base::Context& ctx, std::string_view url,
                                      std::string_view sha256, std::int64_t size, freshTargets& targets,
                                      const packCounter& count, const freshPlacement& place);

// Installs the game into a fresh folder from the catalog at catalogURL and
// its pack index. Does nothing, successfully, when a release is active or the
// folder is not fresh; resumes an interrupted installation.
[[nodiscard]] base::Error InstallFromOrigin(Installer& in, const base::Context& ctx, std::string_view catalogURL);

}  // namespace orvelplan

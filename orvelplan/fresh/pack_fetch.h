// Downloading the packs of a first installation: each pack goes to its part
// file in the store (store::packPart), resumed with an HTTP range after an interruption
// and checked against its SHA-256 once complete.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "orvelplan/net/part_download.h"
#include "orvelplan/store/fs.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/io.h"

namespace orvelplan {

// The attempts of fetchPack; the pauses between them are backoff's.
inline constexpr int kPackAttempts = 6;

// The body ended before the pack's size (worth another attempt).
extern const base::Error errPackTruncated;

// Receives byte counts: positive as bytes arrive, negative when bytes counted
// before are dropped again (a pack restarted from empty).
using packCounter = std::function<void(std::int64_t delta)>;

// A byte source that reports every positive read count to count. Push-style
// bodies (no source) report their chunks through note.
class countingReader final : public Reader {
public:
    countingReader(Reader* inner, packCounter count) : inner_(inner), count_(std::move(count)) {}
    [[nodiscard]] base::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    void note(std::size_t n);

private:
    Reader* inner_;
    packCounter count_;
};

// One download of the pack into part, resumed from what part already holds.
// Retryable: transport failures, 408, 429, 5xx ("paquete http %d"), a failing
// write and a short body. A full disk is base::errNoSpaceForUpdate, never
// retried. errInvalidPack: any other status, a 206 whose Content-Range is not
// exactly the rest of the pack, any Content-Encoding, a redirect, more bytes
// than the pack has.
[[nodiscard]] base::Error fetchPackOnce(Installer& in, const base::Context& ctx, std::string_view url,
                                        std::string_view sha256, std::int64_t size, const packCounter& count,
                                        std::string_view part);
// The pack's whole file in part, checked: up to kPackAttempts downloads for
// retryable failures; a complete download with the wrong digest is started
// once more from empty and then given up with errInvalidPack.
[[nodiscard]] base::Error fetchPack(Installer& in, const base::Context& ctx, std::string_view url,
                                    std::string_view sha256, std::int64_t size, const packCounter& count,
                                    std::string_view part);
// errInvalidPack unless part holds exactly size bytes with that SHA-256.
[[nodiscard]] base::Error checkPack(Installer& in, const base::Context& ctx, std::string_view part,
                                    std::string_view sha256, std::int64_t size);

}  // namespace orvelplan

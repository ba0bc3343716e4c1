// The file primitives of slot transactions and the staging of one file.
//
// Everything a transaction inspects, measures, writes, moves or removes
// inside the installation folder goes through these functions. They accept
// only plain files with a single link, never follow links or reparse points,
// create new files exclusively and flush them before they count, and retry
// briefly while another process holds a file open (retrySharing with the
// installer's context). Every refusal is base::errUpdateRejected.
//
// Staging puts one new file, complete and checked against its catalog entry,
// in a transaction's stage folder: downloaded from its URL with retries for
// transient failures, or, when a rollback undoes an earlier transaction,
// copied from that transaction's backup (never downloaded).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/store/fs.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/io.h"

namespace orvelplan {

// The largest file the engine hashes or stages: 8 GiB.
inline constexpr std::int64_t kSlotAssetMax = 8589934592;

// The identity of one file's content.
struct slotAsset {
    std::string sha256;  // 64 lower-case hex digits
    std::int64_t size = 0;

    template <class V>
    void jsonFields(V& v) {
        v("sha256", sha256);
        v("size", size);
    }
    bool operator==(const slotAsset&) const = default;
};

// An absent asset is valid; a present one needs a size in 0..kSlotAssetMax
// and a 64-digit lower-case hex sha256.
[[nodiscard]] bool validAsset(const std::optional<slotAsset>& asset);

// ---- retries ----

// Marks a download failure worth another attempt.
extern const base::Error errRetryable;
// err marked as retryable; the text stays err's own. Success stays success.
[[nodiscard]] base::Error retryable(const base::Error& err);
[[nodiscard]] inline bool isRetryable(const base::Error& err) { return err.is(errRetryable); }

// The pause before the retry after attempt (0-based): in.Options.retryDelay(attempt)
// when set, else 1 s << attempt, at most 32 s. A delay below 1 ns returns at
// once; the wait ends early with the context's cause.
[[nodiscard]] std::chrono::nanoseconds backoffDelay(const Installer& in, int attempt);
[[nodiscard]] base::Error backoff(const Installer& in, const base::Context& ctx, int attempt);

// ---- progress ----

using stagePulse = std::function<void()>;                  // the preparation watchdog's progress signal
using stageReport = std::function<void(std::int64_t read)>;  // running byte count of one file

// A byte source that reports: each read that returns bytes signals pulse,
// adds them to bytes and calls report with the new total. Push-style bodies
// (no source) report their chunks through note.
class stageReader final : public Reader {
public:
    stageReader(Reader* r, stagePulse pulse, stageReport report)
        : r_(r), pulse_(std::move(pulse)), report_(std::move(report)) {}
    [[nodiscard]] base::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    // n bytes arrived.
    void note(std::size_t n);
    // The count starts at n (bytes kept from an earlier attempt), reported
    // but not signalled: nothing new arrived.
    void resumeAt(std::int64_t n);
    std::int64_t bytes() const { return read_; }

private:
    Reader* r_;
    stagePulse pulse_;
    stageReport report_;
    std::int64_t read_ = 0;
};

// ---- file primitives ----

// Makes sure the folder of path exists: missing folders are created (0700); a
// folder path that exists but is not a plain folder is refused.
[[nodiscard]] base::Error slotParents(Installer& in, std::string_view path);
// checkedStat (links and reparse points refused anywhere on the path); none
// when something is missing; refused when the item is not a regular file.
[[nodiscard]] base::Result<std::optional<FileInfo>> slotStat(Installer& in, std::string_view path,
                                                             DirCache* folders = nullptr);
// slotStat, then open for reading; a missing file is base::errNotFound. With
// lease, the handle keeps writers out (leaseFile). More than one link is refused.
[[nodiscard]] base::Result<OpenFile> slotOpen(Installer& in, std::string_view path, DirCache* folders = nullptr,
                                              bool lease = false);
// Nothing when the file is missing; otherwise slotOpen, close, remove.
[[nodiscard]] base::Error slotRemove(Installer& in, std::string_view path);
using slotFileRemover = std::function<base::Error(std::string_view path)>;
// Removes a tree bottom up: folders here, every other item through remover.
// Stops with the context's cause once it has ended.
[[nodiscard]] base::Error slotRemoveTreeWith(Installer& in, std::string_view path, const slotFileRemover& remover);
// Durable small-file replace through store::temporary(path).
[[nodiscard]] base::Error slotWrite(Installer& in, std::string_view path, std::string_view bytes);
using slotWriteStep = std::function<base::Error(OpenFile& file)>;
// Creates path exclusively (0600, single link), runs step, flushes, closes.
[[nodiscard]] base::Error slotWriteSynced(Installer& in, std::string_view path, const slotWriteStep& step);
// slotWriteSynced with at most want.size + 1 bytes copied from src into the
// file and hashed in the same pass; a wrong count or digest is refused.
// Returns the written file's fingerprint.
[[nodiscard]] base::Result<std::string> slotWriteAsset(Installer& in, const base::Context& ctx, std::string_view path,
                                                       Reader& src, const slotAsset& want);

struct slotMeasurement {
    std::optional<slotAsset> content;  // none when the file is missing
    std::string fingerprint;           // taken before hashing; may be empty
};
// The content and fingerprint of a live file; path is also its key in cache
// ("./" + catalog path). The cache answers only for an expected asset, outside
// full verification, for an entry that is not trusted.
[[nodiscard]] base::Result<slotMeasurement> slotMeasure(Installer& in, std::string_view path,
                                                        const std::optional<slotAsset>& want, DirCache* folders,
                                                        measurementCache* cache);
// Hashes an open file from its start (at most its size + 1 bytes; HashBytes grows).
[[nodiscard]] base::Result<slotAsset> slotHash(Installer& in, OpenFile& file);
// Accepts the open file as want: by knownFingerprint without reading
// (CacheHits + 1), else by its hash.
[[nodiscard]] base::Error slotExpected(Installer& in, OpenFile& file, const std::optional<slotAsset>& want,
                                       std::string_view knownFingerprint);
// Moves from over to (replacing a file there); file is the open source, whose
// fingerprint is returned.
[[nodiscard]] base::Result<std::string> slotRename(Installer& in, const OpenFile& file, std::string_view from,
                                                   std::string_view to);

// ---- staging one file ----

// One catalog entry to stage.
struct stageEntry {
    std::string path;  // catalog path
    std::string url;
    std::int64_t size = 0;
    std::string sha256;
};

// The attempts of slotStageFile; the pauses between them are backoff's.
inline constexpr int kStageAttempts = 4;

// One download of entry into stagePath, continuing with a range what an
// earlier attempt left there (a stage file longer than the entry is removed,
// one as long is accepted only with the right digest). Retryable: transport
// failures, 408, 429, 5xx ("objeto http %d"), any failure of the body, a 206
// that is not the rest of the file (the stage file is removed, so the next
// attempt asks for all of it) and a digest that is wrong once the file is
// whole. A full disk is base::errNoSpaceForUpdate, never retried. Refused:
// other statuses, a non-empty Content-Encoding, a known positive
// Content-Length other than what is asked for, a redirect. Returns the staged
// file's fingerprint.
[[nodiscard]] base::Result<std::string> slotStageObject(Installer& in, const base::Context& ctx,
                                                        std::string_view stagePath, const stagePulse& pulse,
                                                        const stageReport& report, const stageEntry& entry);
// Stages one file into stagePath. With a rollback source (the id of the
// transaction being undone) it is copied from store::backupFile(id, path), never
// downloaded; otherwise downloaded in up to kStageAttempts attempts, each
// resuming where the one before stopped.
[[nodiscard]] base::Result<std::string> slotStageFile(Installer& in, const base::Context& ctx,
                                                      std::string_view stagePath,
                                                      const std::optional<std::string>& rollbackSource,
                                                      const stagePulse& pulse, const stageReport& report,
                                                      const stageEntry& entry);

}  // namespace orvelplan

// Downloads that continue a part file: a pack of a first installation and a
// staged file of a slot transaction both arrive into a file that may already
// hold their first bytes from an interrupted attempt, ask for the rest with an
// HTTP range, and start over from empty when the server sends the whole file
// instead. What the two share lives here; each says its own failures in its
// own words (partSink's hooks).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "orvelplan/net/transport.h"
#include "orvelplan/store/fs.h"
#include "orvelplan/store/installer.h"

namespace orvelplan {

// 408, 429 and 5xx: the origin may answer the next attempt.
[[nodiscard]] bool retryableStatus(long status);

// A full disk is not a network failure: a write that failed for lack of space
// becomes base::errNoSpaceForUpdate with the cause kept (still base::errNoSpace),
// whatever operation it happened in. Other errors (and success) stay as they are.
[[nodiscard]] base::Error spaceShort(const base::Error& err);

// The bytes part holds: 0 when it is missing; a part longer than size can be
// no prefix of the file and is removed (0). Links and reparse points are refused.
[[nodiscard]] base::Result<std::int64_t> partHave(Installer& in, std::string_view part, std::int64_t size);

// A GET for url bound to ctx, asking for the body as published and, when have
// is positive, only for the bytes from have on.
[[nodiscard]] Request partRequest(std::string_view url, std::int64_t have, const base::Context& ctx);

// What an answer does to a part holding have of size bytes.
enum class partAnswer {
    resumes,   // 206 to a range, Content-Range exactly "bytes have-(size-1)/size"
    restarts,  // 200: the whole file again, from empty
    other,     // anything else, a 206 with another Content-Range included
};
[[nodiscard]] partAnswer judgePartAnswer(const Response& resp, std::int64_t have, std::int64_t size);

// Moves the write position of a file opened for writing to its end and
// returns that offset.
[[nodiscard]] base::Result<std::uint64_t> seekToEnd(OpenFile& file);

// Opens part to take the rest of a body: appended to when have is positive
// (the part must still hold exactly have bytes), otherwise created empty
// (0600) in place of anything there. Single link only.
[[nodiscard]] base::Result<OpenFile> openPart(Installer& in, std::string_view part, std::int64_t have);

// Receives one download into a part file. The head decides whether the answer
// continues the part, restarts it or is refused; the body is written as it
// arrives, never beyond the file's size. A failing write is retryable unless
// the disk is full (spaceShort), which no retry mends.
class partSink : public BodySink {
public:
    partSink(Installer& in, std::string_view part, std::int64_t size, std::int64_t have)
        : in_(in), part_(part), size_(size), have_(have) {}

    base::Error head(const Response& resp) final;
    base::Error body(std::span<const std::uint8_t> chunk) final;

    // After a transfer Do reported complete: the body's count is checked, the
    // part flushed and closed.
    [[nodiscard]] base::Error finish();
    // After a failed transfer: the part is only closed.
    [[nodiscard]] base::Error abandon();

    bool opened() const { return file_.isOpen(); }
    // The bytes the part holds now.
    std::int64_t held() const { return have_ + got_; }

    base::Error headErr;
    base::Error bodyErr;

protected:
    // An answer that neither resumes nor restarts the part.
    virtual base::Error refused(const Response& resp) = 0;
    // One that does: any further check of its head (encodings, lengths).
    virtual base::Error accepted(const Response& resp, partAnswer answer) = 0;
    // A 200 over a part that held dropped bytes.
    virtual void restarted(std::int64_t /*dropped*/) {}
    // The part is open at have bytes (read again if the caller needs them).
    virtual base::Error ready(std::int64_t /*have*/) { return {}; }
    // Bytes about to be written (counting, hashing).
    virtual base::Error arrived(std::span<const std::uint8_t> bytes) = 0;
    // The body went past the file's size.
    virtual base::Error overlong() = 0;
    // The body ended before the file's size (worth another attempt).
    virtual base::Error truncated() = 0;

    Installer& in_;
    std::string part_;
    std::int64_t size_;
    std::int64_t have_;
    std::int64_t got_ = 0;
    OpenFile file_;
};

// The result of Do for a download through a partSink, in the engine's terms:
// success, the sink's own refusal, the context's cause, a redirect as
// refusal (refuse joined with it) or any other failure as retryable.
[[nodiscard]] base::Error partOutcome(const base::Result<Response>& resp, partSink& sink, const base::Context& ctx,
                                      const base::Error& refuse);

}  // namespace orvelplan

#include "orvelplan/net/part_download.h"

#include <algorithm>

#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/slot/slot_files.h"

namespace orvelplan {

using base::Error;

bool retryableStatus(long status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

Error spaceShort(const Error& err) {
    if (!err || !err.is(base::errNoSpace) || err.is(base::errNoSpaceForUpdate)) return err;
    return base::join({base::errNoSpaceForUpdate, err});
}

base::Result<std::int64_t> partHave(Installer& in, std::string_view part, std::int64_t size) {
    auto info = slotStat(in, part);
    if (!info) return base::fail(info.error());
    if (!*info) return 0;
    const auto have = static_cast<std::int64_t>((*info)->size);
    if (have <= size) return have;
    if (Error err = slotRemove(in, part)) return base::fail(err);
    return 0;
}

Request partRequest(std::string_view url, std::int64_t have, const base::Context& ctx) {
    Request req;
    req.url = std::string(url);
    req.headers.push_back({"Accept-Encoding", "identity"});
    if (have > 0) req.headers.push_back({"Range", base::format("bytes=%d-", have)});
    req.context = ctx;
    return req;
}

partAnswer judgePartAnswer(const Response& resp, std::int64_t have, std::int64_t size) {
    if (resp.status == 206 && have > 0) {
        const std::string* range = resp.header("Content-Range");
        if (range && *range == base::format("bytes %d-%d/%d", have, size - 1, size)) return partAnswer::resumes;
    }
    return resp.status == 200 ? partAnswer::restarts : partAnswer::other;
}

base::Result<OpenFile> openPart(Installer& in, std::string_view part, std::int64_t have) {
    if (have > 0) {
        auto f = in.Root.openWrite(part);
        if (!f) return f;
        if (Error err = singleLink(*f)) return base::fail(base::join({err, f->close()}));
        auto end = seekToEnd(*f);
        if (!end) return base::fail(base::join({end.error(), f->close()}));
        // The part changed since it was examined.
        if (*end != static_cast<std::uint64_t>(have)) return base::fail(base::join({base::errUpdateRejected, f->close()}));
        return f;
    }
    if (Error err = slotRemove(in, part)) return base::fail(err);
    auto f = in.Root.createNew(part, 0600);
    if (!f) return base::fail(spaceShort(f.error()));
    if (Error err = singleLink(*f)) return base::fail(base::join({err, f->close()}));
    return f;
}

namespace {

// A failed write: worth another attempt, unless the disk is full.
Error writeFailure(const Error& err) {
    const Error short_ = spaceShort(err);
    return short_.is(base::errNoSpaceForUpdate) ? short_ : retryable(err);
}

}  // namespace

Error partSink::head(const Response& resp) {
    const partAnswer answer = judgePartAnswer(resp, have_, size_);
    if (answer == partAnswer::other) {
        headErr = refused(resp);
        return headErr;
    }
    if ((headErr = accepted(resp, answer))) return headErr;
    if (answer == partAnswer::restarts && have_ > 0) {
        restarted(have_);
        have_ = 0;
    }
    auto f = openPart(in_, part_, have_);
    if (!f) {
        headErr = f.error();
        return headErr;
    }
    file_ = std::move(*f);
    headErr = ready(have_);
    return headErr;
}

Error partSink::body(std::span<const std::uint8_t> chunk) {
    if (chunk.empty()) return Error();
    const std::int64_t room = std::max<std::int64_t>(size_ - have_ - got_, 0);
    const auto take = std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(room));
    if (take > 0) {
        const auto piece = chunk.first(take);
        if ((bodyErr = arrived(piece))) return bodyErr;
        Error written;
        if (in_.Options.diskWrite) written = in_.Options.diskWrite(part_, take);
        if (!written) written = file_.writeAll(std::string_view(reinterpret_cast<const char*>(piece.data()), take));
        if (written) {
            bodyErr = writeFailure(written);
            return bodyErr;
        }
        got_ += static_cast<std::int64_t>(take);
    }
    if (chunk.size() > take) bodyErr = overlong();
    return bodyErr;
}

Error partSink::finish() {
    if (!file_.isOpen()) return retryable(errTransport);
    const Error copied = got_ < size_ - have_ ? truncated() : Error();
    const Error flushed = copied ? Error() : file_.flush();
    const Error closed = file_.close();
    return base::join({copied ? copied : (flushed ? writeFailure(flushed) : Error()), spaceShort(closed)});
}

Error partSink::abandon() {
    return file_.isOpen() ? spaceShort(file_.close()) : Error();
}

Error partOutcome(const base::Result<Response>& resp, partSink& sink, const base::Context& ctx, const Error& refuse) {
    if (resp) return sink.finish();
    const Error err = resp.error();
    const Error closed = sink.abandon();
    if (sink.headErr && err.sameAs(sink.headErr)) return base::join({sink.headErr, closed});
    if (ctx.done()) return ctx.cause();
    if (sink.bodyErr && err.sameAs(sink.bodyErr)) return base::join({sink.bodyErr, closed});
    // A redirect: no file is served that way.
    if (err.is(base::errUpdateRejected)) {
        return err.is(refuse) ? base::join({err, closed}) : base::join({refuse, err, closed});
    }
    return retryable(base::join({err, closed}));
}

}  // namespace orvelplan

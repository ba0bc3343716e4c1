#include "launcher/account/grant_entry.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/log.h"

namespace launcher {

const base::Error errGrantTimeout = base::Error::make("tiempo agotado; pide otro codigo y abre de nuevo el lanzador");
const base::Error errGrantAttempts = base::Error::make("demasiados intentos de tipeo; pide un codigo nuevo");
const base::Error errGrantTooLong = base::Error::make("entrada demasiado larga; vuelve a abrir el lanzador");
const base::Error errGrantIncomplete = base::Error::make("entrada incompleta; pide otro codigo");
const base::Error errConsoleOpen = base::Error::make("no se pudo abrir consola");
const base::Error errConsoleEcho = base::Error::make("no se pudo desactivar eco de consola");
const base::Error errConsoleInput = base::Error::make("entrada de consola no disponible");

fdGrantReader::~fdGrantReader() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

byteRead fdGrantReader::readByte(std::uint8_t& byte) {
    for (;;) {
        auto n = ::read(fd_, &byte, 1);
        if (n > 0) return byteRead{.got = true};
        if (n == 0) return byteRead{.end = true};
        if (errno == EINTR) continue;
        return byteRead{.err = base::errorf("read: %s", std::strerror(errno))};
    }
}

base::Error fdGrantWriter::writeText(std::string_view text) {
    while (!text.empty()) {
        auto n = ::write(fd_, text.data(), static_cast<unsigned>(text.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::errorf("write: %s", std::strerror(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Error();
}

base::Result<base::SecretBytes> grantLine(grantReader& reader) {
    base::SecretBytes line(grantLineLimit);
    std::size_t n = 0;
    std::uint8_t one = 0;
    struct wipeByte {
        std::uint8_t& b;
        ~wipeByte() { base::wipe(std::span<std::uint8_t>(&b, 1)); }
    } oneGuard{one};

    for (;;) {
        byteRead r = reader.readByte(one);
        if (r.got) {
            if (one == '\n') {
                if (n > 0 && line.data()[n - 1] == '\r') --n;
                base::SecretBytes out(std::span<const std::uint8_t>(line.data(), n));
                line.wipe();
                return out;
            }
            line.data()[n++] = one;
            if (n == grantLineLimit) {
                line.wipe();
                return base::fail(errGrantTooLong);
            }
        }
        if (r.err) {
            line.wipe();
            return base::fail(base::Error::wrapping(errGrantIncomplete.text(), {errGrantIncomplete, r.err}));
        }
        // A reader that delivers nothing without an error has nothing more to give.
        if (r.end || !r.got) {
            line.wipe();
            return base::fail(errGrantIncomplete);
        }
    }
}

namespace {

bool validGrant(std::string_view s) {
    if (s.empty() || s.size() > 10 || s[0] == '0') return false;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value >= 1 && value <= 2147483647;
}

// The one-slot hand-over between the line reader and readGrant. A line that
// arrives after readGrant stopped listening is wiped by the reader.
struct handover {
    std::mutex mu;
    std::condition_variable cv;
    bool listening = true;
    std::optional<base::Result<base::SecretBytes>> line;
};

void startLineReader(const std::shared_ptr<grantReader>& reader, const std::shared_ptr<handover>& slot) {
    std::thread([reader, slot] {
        auto line = grantLine(*reader);
        std::lock_guard<std::mutex> lock(slot->mu);
        if (!slot->listening) {
            if (line) line->wipe();
            return;
        }
        slot->line.emplace(std::move(line));
        slot->cv.notify_one();
    }).detach();
}

}  // namespace

base::Result<base::SecretBytes> readGrant(std::shared_ptr<grantReader> reader, grantWriter& writer, int attempts,
                                          std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string prompt = std::string(grantPrompt) + "\n";
    const std::string rejected = std::string(grantRejected) + "\n";
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Prompts are a courtesy; a closed output must not stop the entry.
        (void)writer.writeText(prompt);

        auto slot = std::make_shared<handover>();
        startLineReader(reader, slot);
        std::unique_lock<std::mutex> lock(slot->mu);
        if (!slot->cv.wait_until(lock, deadline, [&] { return slot->line.has_value(); })) {
            slot->listening = false;
            return base::fail(errGrantTimeout);
        }
        base::Result<base::SecretBytes> line = std::move(*slot->line);
        slot->line.reset();
        lock.unlock();

        if (!line) return base::fail(line.error());
        if (validGrant(line->view())) return std::move(*line);
        line->wipe();
        (void)writer.writeText(rejected);
    }
    return base::fail(errGrantAttempts);
}

void logCommand(const base::Path& clientPath, const base::Path& folder, std::string_view logForm) {
    (void)folder;  // never logged: it names the player's folders
    base::logf("comando=%s %s cwd=<paquete> verbo=runas", base::pathText(clientPath.filename()), logForm);
}

}  // namespace launcher

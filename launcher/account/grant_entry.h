// Console entry of a temporary grant code in the grant mode: one line read
// byte by byte with a hard length limit, at most a few attempts, and one
// overall time-out; every buffer that held the code is wiped. Also the log
// line of the game command.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/secret.h"

namespace launcher {

// Overwrites bytes with zeros.
using base::wipe;

extern const base::Error errGrantTimeout;     // "tiempo agotado; pide otro codigo y abre de nuevo el lanzador"
extern const base::Error errGrantAttempts;    // "demasiados intentos de tipeo; pide un codigo nuevo"
extern const base::Error errGrantTooLong;     // "entrada demasiado larga; vuelve a abrir el lanzador"
extern const base::Error errGrantIncomplete;  // "entrada incompleta; pide otro codigo"
extern const base::Error errConsoleOpen;      // "no se pudo abrir consola"
extern const base::Error errConsoleEcho;      // "no se pudo desactivar eco de consola"
extern const base::Error errConsoleInput;     // "entrada de consola no disponible"

inline constexpr std::string_view grantPrompt = "Pega tu codigo de acceso y pulsa Enter (no se muestra).";
inline constexpr std::string_view grantRejected =
    "Codigo invalido: decimal 1..2147483647, sin espacios, signo ni ceros iniciales.";
inline constexpr std::chrono::seconds grantTimeLimit{45};
inline constexpr std::size_t grantLineLimit = 64;  // bytes collected without a line feed

// The outcome of reading one byte: got says a byte was delivered; end or err
// may come with it.
struct byteRead {
    bool got = false;
    bool end = false;
    base::Error err = {};
};

class grantReader {
public:
    virtual ~grantReader() = default;
    // Blocks until one byte arrives, the input ends or reading fails.
    virtual byteRead readByte(std::uint8_t& byte) = 0;
};

class grantWriter {
public:
    virtual ~grantWriter() = default;
    virtual base::Error writeText(std::string_view text) = 0;
};

// A file descriptor (a pipe or standard input); closed on destruction when owned.
class fdGrantReader final : public grantReader {
public:
    fdGrantReader(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~fdGrantReader() override;
    fdGrantReader(const fdGrantReader&) = delete;
    fdGrantReader& operator=(const fdGrantReader&) = delete;
    byteRead readByte(std::uint8_t& byte) override;

private:
    int fd_;
    bool owned_;
};

class fdGrantWriter final : public grantWriter {
public:
    explicit fdGrantWriter(int fd) : fd_(fd) {}
    base::Error writeText(std::string_view text) override;

private:
    int fd_;
};

// One line without its end (one CR before the LF is dropped).
// errGrantTooLong once grantLineLimit bytes came without a line feed;
// errGrantIncomplete when the input ends or fails first.
[[nodiscard]] base::Result<base::SecretBytes> grantLine(grantReader& reader);

// Prompts and reads up to attempts lines until one is a grant code (1 to 10
// decimal digits, no leading zero, at most 2147483647). timeout covers all
// attempts together. The reader is shared with the task that reads it, which
// a time-out abandons while it may still be blocked.
[[nodiscard]] base::Result<base::SecretBytes> readGrant(std::shared_ptr<grantReader> reader, grantWriter& writer,
                                                        int attempts, std::chrono::nanoseconds timeout);

// Logs the game command: the client's file name and the command line's log
// form; the folder appears only as "<paquete>".
void logCommand(const base::Path& clientPath, const base::Path& folder, std::string_view logForm);

// The grant code from the console (3 attempts, echo off) or, with
// fromStandardInput, from standard input (1 attempt). Windows build only.
[[nodiscard]] base::Result<base::SecretBytes> receiveGrant(bool fromStandardInput);

}  // namespace launcher

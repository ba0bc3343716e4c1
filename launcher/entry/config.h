// orvel.ini: the launcher's only settings file, beside Vuro.exe. Read afresh
// by each user; never written by the launcher.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace launcher {

struct config {
    std::string IP = "127.0.0.1";  // server_ip
    std::string Sesskey = "5273";  // sesskey
    std::string MAC = "0";         // mac
    std::string Mode;              // mode: fixture (or empty), grant, account
    std::string ServiceURL;        // service_url
    std::string SPKI;              // spki_sha256
    std::string Trust;             // trust: spki (or empty), pki
    std::string LegacySPKI;        // legacy_spki_sha256
};

extern const base::Error errConfigLineTooLong;

// Parses the whole file content and validates it. The record is filled as far
// as parsing got even on error; use it only on success.
[[nodiscard]] base::Error parseConfig(std::string_view bytes, config& out);

// True for a canonical dotted-decimal IPv4 literal usable as a game server.
bool ipv4(std::string_view text);

// The account-mode checks of the service settings.
[[nodiscard]] base::Error validateService(const config& c);

// The bytes of folder's orvel.ini (at most 1 MiB; a longer file is refused).
[[nodiscard]] base::Result<std::string> readSettingsFile(const base::Path& folder);

}  // namespace launcher

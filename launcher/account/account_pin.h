// The pinned-key check of the account client's "spki" mode. It takes the
// place of the usual chain verification: the server's own certificate must
// carry the pinned key, be within its validity period, name the service's
// host and allow server authentication, checked in that order (a wrong key is
// always the pin error, whatever else is wrong with the certificate).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// OpenSSL's certificate (X509).
struct x509_st;

namespace launcher {

extern const base::Error errCertValidity;      // "certificado fuera de vigencia"
extern const base::Error errCertName;          // "certificado con nombre incorrecto"
extern const base::Error errCertNoServerAuth;  // "certificado sin serverAuth"

class accountPin {
public:
    // pinHex: hex SHA-256 of the DER SubjectPublicKeyInfo (anything else
    // makes every certificate fail); host: the service's host without port
    // or brackets, a name or an IP address.
    accountPin(std::string_view pinHex, std::string host);

    // Empty when the certificate passes; base::errPinMismatch for another
    // key (or no certificate), else errCertValidity, errCertName or
    // errCertNoServerAuth.
    [[nodiscard]] base::Error check(x509_st* leaf) const;

private:
    std::vector<std::uint8_t> pin_;
    std::string host_;
    bool hostIsIP_ = false;
};

}  // namespace launcher

#include "launcher/account/account_pin.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

#include "base/encoding.h"
#include "base/shared_errors.h"

namespace launcher {

const base::Error errCertValidity = base::Error::make("certificado fuera de vigencia");
const base::Error errCertName = base::Error::make("certificado con nombre incorrecto");
const base::Error errCertNoServerAuth = base::Error::make("certificado sin serverAuth");

namespace {

bool ipLiteral(const std::string& host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    if (ip == nullptr) return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

}  // namespace

accountPin::accountPin(std::string_view pinHex, std::string host) : host_(std::move(host)) {
    if (auto decoded = base::hexDecodeSize(pinHex, 32)) pin_ = std::move(*decoded);
    hostIsIP_ = ipLiteral(host_);
}

base::Error accountPin::check(X509* leaf) const {
    if (leaf == nullptr || pin_.size() != 32) return base::errPinMismatch;
    unsigned char* der = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
    if (n <= 0) return base::errPinMismatch;
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int mdLen = 0;
    bool hashed = EVP_Digest(der, static_cast<std::size_t>(n), md.data(), &mdLen, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed || mdLen != 32) return base::errPinMismatch;
    // Every byte is compared, so the time taken says nothing about where a
    // wrong key differs.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned char>(md[i] ^ pin_[i]);
    if (diff != 0) return base::errPinMismatch;

    // Valid from notBefore (inclusive) until notAfter (exclusive).
    if (X509_cmp_current_time(X509_get0_notBefore(leaf)) != -1 ||
        X509_cmp_current_time(X509_get0_notAfter(leaf)) != 1) {
        return errCertValidity;
    }
    bool named = hostIsIP_ ? X509_check_ip_asc(leaf, host_.c_str(), 0) == 1
                           : X509_check_host(leaf, host_.data(), host_.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                             nullptr) == 1;
    if (!named) return errCertName;
    // Without the extension OpenSSL reports every usage; only a listed
    // serverAuth or anyExtendedKeyUsage counts.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(leaf) & (XKU_SSL_SERVER | XKU_ANYEKU)) == 0) {
        return errCertNoServerAuth;
    }
    return {};
}

}  // namespace launcher

#include "orvelplan/catalog/crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "base/encoding.h"
#include "base/format.h"

#include <vector>

namespace orvelplan {

const base::Error errBadSigningKey = base::Error::make("clave de firma Ed25519 invalida");

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
    s_->ctx = EVP_MD_CTX_new();
    if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) std::abort();  // out of memory
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size());
}

Digest Sha256::finish() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(s_->ctx, d.data(), &n);
    EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr);
    return d;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest d{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) { return base::hexEncode(sha256(bytes)); }

bool ed25519Verify(const PublicKey& key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

std::string keyID(const PublicKey& key) { return sha256Hex(key).substr(0, 16); }

struct SigningKey::State {
    EVP_PKEY* key = nullptr;
    ~State() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

base::Result<SigningKey> SigningKey::fromPEM(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return base::fail(errBadSigningKey);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return base::fail(errBadSigningKey);
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return base::fail(base::errorf("%w: no es Ed25519", errBadSigningKey));
    }
    SigningKey out;
    out.s_ = std::make_unique<State>();
    out.s_->key = key;
    return out;
}

base::Result<SigningKey> SigningKey::generate() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return base::fail(errBadSigningKey);
    SigningKey out;
    out.s_ = std::make_unique<State>();
    out.s_->key = key;
    return out;
}

base::Result<base::SecretBytes> SigningKey::toPEM() const {
    if (!s_) return base::fail(errBadSigningKey);
    BIO* bio = BIO_new(BIO_s_secmem());
    if (!bio) bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_PrivateKey(bio, s_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        return base::fail(errBadSigningKey);
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    base::SecretBytes out(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                                        static_cast<std::size_t>(n)));
    BIO_free(bio);
    return out;
}

PublicKey SigningKey::publicKey() const {
    PublicKey pub{};
    std::size_t n = pub.size();
    if (s_) EVP_PKEY_get_raw_public_key(s_->key, pub.data(), &n);
    return pub;
}

base::Result<std::array<std::uint8_t, 64>> SigningKey::sign(std::span<const std::uint8_t> message) const {
    if (!s_) return base::fail(errBadSigningKey);
    std::array<std::uint8_t, 64> sig{};
    std::size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, s_->key) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()) == 1 && n == 64;
    EVP_MD_CTX_free(ctx);
    if (!ok) return base::fail(base::errorf("%w: firma fallida", errBadSigningKey));
    return sig;
}

base::Result<std::string> randomHex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        return base::fail(base::Error::make("sin datos aleatorios del sistema"));
    }
    return base::hexEncode(bytes);
}

}  // namespace orvelplan

/*
 * Derives the per-session direction keys. An EphemeralKey wraps one X25519 private key, and
 * derive_keys spends it in a single exchange with the peer public key. It then runs an HKDF-SHA256
 * extract with both nonces as salt, followed by two expands whose infos differ only in the
 * direction label. The private key, shared secret and PRK are freed or wiped on every path, and
 * the OpenSSL error queue is cleared after each failure so that a later error check sees no stale
 * entries.
 */
#include "ws/secure/kdf.h"

#include <string>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "ws/secure/random.h"

namespace pelmora::ws::secure {
namespace {

constexpr std::string_view kServerToClient = "server->client";
constexpr std::string_view kClientToServer = "client->server";

// Frees the context on every return of the helpers below; EVP_KDF_CTX_free accepts null.
struct KdfCtx {
  EVP_KDF_CTX* ctx = nullptr;
  ~KdfCtx() { EVP_KDF_CTX_free(ctx); }
};

// The new context keeps its own reference to the fetched algorithm, so the fetch handle can be
// released at once.
EVP_KDF_CTX* new_hkdf_ctx() {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return nullptr;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  return ctx;
}

// HKDF-SHA256 extract: PRK = HMAC(salt, ikm). The salt is never empty here,
// and its pointer is never null (a null salt makes the derivation fail).
bool hkdf_extract(const Nonce& nonce_c, const Nonce& nonce_s, unsigned char* ikm, size_t ikm_len,
                  unsigned char (&prk)[32]) {
  // The salt is 32 bytes: nonceC in bytes 0 to 15 and nonceS in bytes 16 to 31.
  unsigned char salt[2 * kNonceLen];
  std::copy(nonce_c.begin(), nonce_c.end(), salt);
  std::copy(nonce_s.begin(), nonce_s.end(), salt + kNonceLen);
  KdfCtx k{new_hkdf_ctx()};
  if (k.ctx == nullptr) return false;
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  // A writable array because the parameter constructor takes char*; a size of 0 makes OpenSSL
  // measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, ikm_len),
      OSSL_PARAM_construct_end(),
  };
  // prk is 32 bytes, the size of one SHA-256 output.
  return EVP_KDF_derive(k.ctx, prk, sizeof prk, params) == 1;
}

bool hkdf_expand(unsigned char (&prk)[32], std::string_view info, Key& out) {
  KdfCtx k{new_hkdf_ctx()};
  if (k.ctx == nullptr) return false;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  // The octet-string parameter takes a non-const pointer, which a string_view cannot supply.
  std::string info_copy(info);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk, sizeof prk),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(k.ctx, out.data(), out.size(), params) == 1;
}

// Label "server->client" with identifier "dev1" gives "PM-WSv1|server->client|dev1"; the +2
// reserves room for the two bars.
std::string info_for(std::string_view label, std::string_view identifier) {
  std::string info;
  info.reserve(kProtocolLabel.size() + label.size() + identifier.size() + 2);
  info.append(kProtocolLabel).append("|").append(label).append("|").append(identifier);
  return info;
}

}  // namespace

DirectionKeys::~DirectionKeys() {
  OPENSSL_cleanse(first.data(), first.size());
  OPENSSL_cleanse(second.data(), second.size());
}

EphemeralKey::~EphemeralKey() { EVP_PKEY_free(pkey_); }
// Nulling the source's pointer leaves exactly one owner to free the key.
EphemeralKey::EphemeralKey(EphemeralKey&& other) noexcept
    : pkey_(std::exchange(other.pkey_, nullptr)), public_(other.public_) {}
EphemeralKey& EphemeralKey::operator=(EphemeralKey&& other) noexcept {
  // Without the self check, the key would be freed and then taken back as a dangling pointer.
  if (this != &other) {
    EVP_PKEY_free(pkey_);
    pkey_ = std::exchange(other.pkey_, nullptr);
    public_ = other.public_;
  }
  return *this;
}

std::optional<EphemeralKey> EphemeralKey::from_private(const std::array<uint8_t, 32>& raw) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
  if (pkey == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  PublicKey pub{};
  size_t len = pub.size();
  // The length check keeps a short result from leaving pub partly zero.
  if (EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1 || len != pub.size()) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return std::nullopt;
  }
  return EphemeralKey(pkey, pub);
}

std::optional<EphemeralKey> EphemeralKey::generate() {
  std::array<uint8_t, 32> raw{};
  std::optional<EphemeralKey> key;
  // key stays none if the draw fails, and raw is wiped either way.
  if (random_bytes(raw.data(), raw.size())) key = from_private(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

std::optional<DirectionKeys> derive_keys(EphemeralKey own, const PublicKey& peer_public, const Nonce& nonce_c,
                                         const Nonce& nonce_s, std::string_view identifier,
                                         bool swap_directions) {
  // A moved-from key holds null and cannot exchange.
  if (own.pkey_ == nullptr) return std::nullopt;
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  if (peer == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  unsigned char shared[32];
  size_t shared_len = sizeof shared;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(own.pkey_, nullptr);
  // OpenSSL refuses a low-order peer key (an all-zero shared secret) here.
  const bool exchanged = pctx != nullptr && EVP_PKEY_derive_init(pctx) == 1 &&
                         EVP_PKEY_derive_set_peer(pctx, peer) == 1 &&
                         EVP_PKEY_derive(pctx, shared, &shared_len) == 1 && shared_len == sizeof shared;
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(peer);
  // The private key is spent with this exchange.
  EVP_PKEY_free(own.pkey_);
  own.pkey_ = nullptr;
  if (!exchanged) {
    OPENSSL_cleanse(shared, sizeof shared);
    ERR_clear_error();
    return std::nullopt;
  }

  unsigned char prk[32];
  DirectionKeys keys;
  // Without the swap, as the server calls it, first gets "server->client" and second gets
  // "client->server".
  const std::string_view first_label = swap_directions ? kClientToServer : kServerToClient;
  const std::string_view second_label = swap_directions ? kServerToClient : kClientToServer;
  const bool ok = hkdf_extract(nonce_c, nonce_s, shared, sizeof shared, prk) &&
                  hkdf_expand(prk, info_for(first_label, identifier), keys.first) &&
                  hkdf_expand(prk, info_for(second_label, identifier), keys.second);
  // Both secrets are wiped before the result is checked, so neither success nor failure leaves
  // them in memory.
  OPENSSL_cleanse(shared, sizeof shared);
  OPENSSL_cleanse(prk, sizeof prk);
  if (!ok) {
    ERR_clear_error();
    return std::nullopt;
  }
  return keys;
}

}  // namespace pelmora::ws::secure

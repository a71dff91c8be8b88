/*
 * Implements the panel side of the secure session. client_hello sends an ephemeral public key and
 * a nonce. accept_server_hello checks the server's Ed25519 signature over the transcript against
 * the pinned device key before it derives the keys. seal and open then handle JSON envelopes. The
 * order must be client_hello, accept_server_hello, then seal and open; until the sealer and opener
 * exist, seal returns an empty text and open returns false. Outgoing envelopes are numbered from 1
 * through tx_seq_, and open accepts only rx_seq_ + 1.
 */
#include "testing/panel_secure.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include <algorithm>
#include <charconv>

#include "common/json.h"
#include "ws/secure/base64.h"
#include "ws/secure/handshake.h"
#include "ws/secure/random.h"
#include "ws/secure/helpers.h"

namespace pelmora::testing {

namespace secure = pelmora::ws::secure;
namespace json = pelmora::json;

namespace {

std::string_view bytes_view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

template <size_t N>
bool decode_exact(std::string_view b64, std::array<uint8_t, N>& out) {
  auto d = secure::base64_decode(b64);
  if (!d || d->size() != N) return false;
  std::copy(d->begin(), d->end(), reinterpret_cast<char*>(out.data()));
  return true;
}

bool verify_ed25519(const DevicePublicKey& key, std::string_view message, std::string_view signature) {
  // Ed25519 takes no separate digest, so the digest type is null and the whole message goes to the
  // one-shot EVP_DigestVerify.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The value of "key":"…" in a compact JSON text written by the gateway.
std::string_view string_after(std::string_view text, std::string_view key) {
  // Takes the first occurrence of `key` anywhere, with no unescaping, so callers pass the quotes
  // and colon. For example, {"iv":"QUJD"} with key "iv":" gives QUJD. Empty when the key or the
  // closing quote is missing.
  size_t p = text.find(key);
  if (p == std::string_view::npos) return {};
  p += key.size();
  size_t q = text.find('"', p);
  return q == std::string_view::npos ? std::string_view() : text.substr(p, q - p);
}

}  // namespace

bool write_device_key(const std::string& path, DevicePublicKey& pub) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return false;
  size_t len = pub.size();
  // The raw public half must come back as exactly 32 bytes, or nothing is written.
  bool ok = EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == pub.size();
  if (ok) {
    FILE* f = std::fopen(path.c_str(), "w");
    // With no cipher, the private key is written unencrypted. The file is closed even when the
    // write fails.
    ok = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) std::fclose(f);
  }
  EVP_PKEY_free(key);
  return ok;
}

std::string PanelSecure::client_hello() {
  // Each hello replaces any earlier ephemeral key and nonce. An empty text means either could not
  // be made.
  own_ = secure::EphemeralKey::generate();
  if (!own_ || !secure::random_bytes(nonce_c_.data(), nonce_c_.size())) return {};
  const auto& pub = own_->public_key();
  return R"({"type":"client_hello","c_pub":")" + secure::base64_encode(bytes_view(pub.data(), pub.size())) +
         R"(","nonceC":")" + secure::base64_encode(bytes_view(nonce_c_.data(), nonce_c_.size())) + "\"}";
}

bool PanelSecure::accept_server_hello(std::string_view text, const DevicePublicKey& device) {
  auto parsed = json::parse(text, {.reject_duplicate_keys = false});
  // Without own_ (no hello sent, or one already consumed by a successful derivation), no hello is
  // accepted.
  if (!parsed || !parsed->is_object() || !own_) return false;
  const json::Json& v = *parsed;
  // A missing or non-string field reads as empty, which then fails the type check or the
  // exact-length decode.
  auto str = [&](const char* k) -> std::string {
    auto it = v.find(k);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (str("type") != "server_hello") return false;
  secure::PublicKey s_pub{};
  secure::Nonce nonce_s{};
  std::array<uint8_t, 64> sig{};
  if (!decode_exact(str("s_pub"), s_pub) || !decode_exact(str("nonceS"), nonce_s) ||
      !decode_exact(str("sigDevice"), sig))
    return false;
  // The identifier stays empty when identity or device_id is absent. It still enters the
  // transcript and the derivation, so it must match what the server signed.
  std::string identifier;
  if (auto id = v.find("identity"); id != v.end() && id->is_object()) {
    auto dev = id->find("device_id");
    if (dev != id->end() && dev->is_string()) identifier = dev->get<std::string>();
  }
  const std::string transcript =
      secure::build_transcript(nonce_c_, nonce_s, own_->public_key(), s_pub, identifier);
  // Verification comes before derivation, so a hello that fails here leaves own_ in place.
  if (!verify_ed25519(device, transcript, bytes_view(sig.data(), sig.size()))) return false;
  // own_ is moved into the derivation and reset at once. The first key seals outgoing text and the
  // second opens incoming text.
  auto keys = secure::derive_keys(std::move(*own_), s_pub, nonce_c_, nonce_s, identifier, true);
  own_.reset();
  if (!keys) return false;
  sealer_.emplace(keys->first);
  opener_.emplace(keys->second);
  return sealer_->ready() && opener_->ready();
}

std::string PanelSecure::seal(std::string_view text) {
  secure::Iv iv{};
  if (!sealer_ || !secure::random_bytes(iv.data(), iv.size())) return {};
  // Pre-increment makes the first envelope number 1.
  const uint64_t n = ++tx_seq_;
  const std::string aad = testutil::write_aad(n, "request");
  std::string ct;
  if (!sealer_->seal(iv, aad, text, ct)) return {};
  return testutil::write_envelope(aad, ct, iv, n);
}

bool PanelSecure::open(std::string_view envelope, std::string& plaintext) {
  if (!opener_) return false;
  // Example: with rx_seq_ at 4, an envelope carrying "seq":5 is accepted, while "seq":7 is refused
  // and 4 stays.
  const std::string_view seq_key = "\"seq\":";
  size_t p = envelope.find(seq_key);
  if (p == std::string_view::npos) return false;
  uint64_t seq = 0;
  const char* first = envelope.data() + p + seq_key.size();
  auto [end, ec] = std::from_chars(first, envelope.data() + envelope.size(), seq);
  if (ec != std::errc() || seq != rx_seq_ + 1) return false;
  auto aad = secure::base64_decode(string_after(envelope, "\"aad\":\""));
  auto ct = secure::base64_decode(string_after(envelope, "\"ct\":\""));
  secure::Iv iv{};
  if (!aad || !ct || !decode_exact(string_after(envelope, "\"iv\":\""), iv)) return false;
  // The additional data must name the same number.
  scratch_ = "{\"seq\":" + std::to_string(seq) + ",";
  if (aad->compare(0, scratch_.size(), scratch_) != 0) return false;
  if (!opener_->open(iv, *aad, *ct, plaintext)) return false;
  // The expected number moves on only after the envelope has opened.
  rx_seq_ = seq;
  return true;
}

}  // namespace pelmora::testing

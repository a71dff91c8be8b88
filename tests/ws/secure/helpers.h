// Small byte and session helpers shared by the secure-session tests.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ws/secure/aead.h"
#include "ws/secure/session.h"

namespace testutil {

// The additional data and envelope texts, built the way the session does.
inline std::string write_aad(uint64_t seq, std::string_view message_type) {
  std::string out;
  pelmora::ws::secure::append_aad(out, seq, message_type);
  return out;
}

inline std::string write_envelope(std::string_view aad, std::string_view ct_and_tag,
                                  const pelmora::ws::secure::Iv& iv, uint64_t seq) {
  std::string out;
  pelmora::ws::secure::append_envelope(out, aad, ct_and_tag, iv, seq);
  return out;
}

inline std::string from_hex(std::string_view hex) {
  auto nib = [](char c) -> int { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> arr(std::string_view hex) {
  std::array<uint8_t, N> a{};
  const std::string b = from_hex(hex);
  for (size_t i = 0; i < N && i < b.size(); ++i) a[i] = static_cast<uint8_t>(b[i]);
  return a;
}

template <size_t N>
std::string_view view(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// Ed25519 verification with a raw public key, independent of the code under test.
inline bool verify_ed25519(const std::array<uint8_t, 32>& pub, std::string_view msg, std::string_view sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = key && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// The envelope the session seals for the text next, or its failure.
inline pelmora::Result<std::string> seal(pelmora::ws::secure::SecureSession& session, std::string_view type,
                                         std::string_view text) {
  std::string out;
  pelmora::Status sealed = session.seal_into(type, text, out);
  if (!sealed) return std::move(sealed).error();
  return out;
}

// Whether a session that has sealed and opened nothing yet speaks under these
// keys: its first envelope opens under `s2c`, and it opens the first one
// sealed under `c2s`. Both counters move by one.
inline bool talks_with(pelmora::ws::secure::SecureSession& session, const pelmora::ws::secure::Key& s2c,
                       const pelmora::ws::secure::Key& c2s) {
  pelmora::ws::secure::SecureSession peer(c2s, s2c);
  auto out = seal(session, "reply", "{\"to\":\"panel\"}");
  auto in = seal(peer, "request", "{\"to\":\"server\"}");
  return out.ok() && in.ok() && peer.open(*out) == std::string("{\"to\":\"panel\"}") &&
         session.open(*in) == std::string("{\"to\":\"server\"}");
}

}  // namespace testutil

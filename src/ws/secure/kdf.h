// Key agreement of the secure session: an ephemeral X25519 key per handshake
// and the derivation of the two direction keys with HKDF-SHA256.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ws/secure/aead.h"

struct evp_pkey_st;

namespace pelmora::ws::secure {

// Protocol label that starts the transcript and both key-derivation infos.
inline constexpr std::string_view kProtocolLabel = "PM-WSv1";

inline constexpr size_t kPublicKeyLen = 32;
inline constexpr size_t kNonceLen = 16;

using PublicKey = std::array<uint8_t, kPublicKeyLen>;
using Nonce = std::array<uint8_t, kNonceLen>;

// The two derived keys; wiped on destruction.
struct DirectionKeys {
  Key first{};
  Key second{};
  DirectionKeys() = default;
  ~DirectionKeys();
  DirectionKeys(const DirectionKeys&) = default;
  DirectionKeys& operator=(const DirectionKeys&) = default;
};

// One ephemeral X25519 private key. Move-only; freed (and wiped) on
// destruction; a derivation consumes it.
class EphemeralKey {
 public:
  // A fresh key from the OS random source; none when the generator failed.
  static std::optional<EphemeralKey> generate();
  // A key from 32 given private bytes (clamped as X25519 requires); for
  // known-answer checks and peers in tests.
  static std::optional<EphemeralKey> from_private(const std::array<uint8_t, 32>& raw);

  ~EphemeralKey();
  EphemeralKey(EphemeralKey&& other) noexcept;
  EphemeralKey& operator=(EphemeralKey&& other) noexcept;
  EphemeralKey(const EphemeralKey&) = delete;
  EphemeralKey& operator=(const EphemeralKey&) = delete;

  const PublicKey& public_key() const { return public_; }

 private:
  friend std::optional<DirectionKeys> derive_keys(EphemeralKey, const PublicKey&, const Nonce&, const Nonce&,
                                                  std::string_view, bool);
  EphemeralKey(evp_pkey_st* pkey, const PublicKey& pub) : pkey_(pkey), public_(pub) {}
  evp_pkey_st* pkey_ = nullptr;
  PublicKey public_{};
};

// X25519(own key, peer public key), then HKDF-SHA256 with salt nonceC|nonceS
// and infos "PM-WSv1|<label>|<identifier>". The first key uses
// "server->client" unless swap_directions is set. None when the exchange
// fails (a low-order peer key such as all zeros). The shared secret is wiped
// before returning; the own key is consumed either way.
std::optional<DirectionKeys> derive_keys(EphemeralKey own, const PublicKey& peer_public, const Nonce& nonce_c,
                                         const Nonce& nonce_s, std::string_view identifier,
                                         bool swap_directions);

}  // namespace pelmora::ws::secure

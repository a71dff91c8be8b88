// AES-256-GCM for the sealed envelopes: one cipher context per direction with
// its key set once, so each message changes only the IV. Also the exact texts
// of the additional data and of the envelope, and the additional-data check
// used when opening.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

struct evp_cipher_ctx_st;

namespace pelmora::ws::secure {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kIvLen = 12;
inline constexpr size_t kTagLen = 16;

using Key = std::array<uint8_t, kKeyLen>;
using Iv = std::array<uint8_t, kIvLen>;

// Seals with one fixed key. Move-only; a moved-from sealer refuses to seal.
class GcmSealer {
 public:
  explicit GcmSealer(const Key& key);
  ~GcmSealer();
  GcmSealer(GcmSealer&& other) noexcept;
  GcmSealer& operator=(GcmSealer&& other) noexcept;
  GcmSealer(const GcmSealer&) = delete;
  GcmSealer& operator=(const GcmSealer&) = delete;

  // False when the key could not be set up.
  bool ready() const { return ctx_ != nullptr; }

  // Appends ciphertext followed by the 16-byte tag to out.
  // The caller guarantees that no IV repeats under this key.
  bool seal(const Iv& iv, std::string_view aad, std::string_view plaintext, std::string& out);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// Opens with one fixed key. Move-only; a moved-from opener refuses to open.
class GcmOpener {
 public:
  explicit GcmOpener(const Key& key);
  ~GcmOpener();
  GcmOpener(GcmOpener&& other) noexcept;
  GcmOpener& operator=(GcmOpener&& other) noexcept;
  GcmOpener(const GcmOpener&) = delete;
  GcmOpener& operator=(const GcmOpener&) = delete;

  bool ready() const { return ctx_ != nullptr; }

  // Decrypts ciphertext-and-tag into out (replaced); false (out cleared) when
  // the input is shorter than the tag or does not authenticate.
  bool open(const Iv& iv, std::string_view aad, std::string_view ct_and_tag, std::string& out);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// The additional data {"seq":n,"t":type,"v":1}, compact, keys in this order.
void append_aad(std::string& out, uint64_t seq, std::string_view message_type);

// The envelope {"aad","ct","iv","seq","v":1}, compact, from raw bytes.
void append_envelope(std::string& out, std::string_view aad, std::string_view ct_and_tag, const Iv& iv, uint64_t seq);

// Checks the decoded additional data of an incoming envelope: JSON ("bad aad
// json"), an object whose "seq" is a non-negative 64-bit integer ("aad missing
// seq") equal to the envelope's seq ("aad seq mismatch"). "t" and "v" pass.
Status verify_aad_seq(std::string_view aad, uint64_t envelope_seq);

}  // namespace pelmora::ws::secure

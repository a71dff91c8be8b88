// The panel side of the secure session, for C++ panels of tests and of the
// fan-out benchmark: the client hello, the check of the server hello against
// the pinned device key, sealing requests and opening envelopes in sequence.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ws/secure/aead.h"
#include "ws/secure/kdf.h"

namespace pelmora::testing {

using DevicePublicKey = std::array<uint8_t, 32>;

// Writes a fresh Ed25519 device key as PKCS#8 PEM; its raw public half goes
// to `pub`.
bool write_device_key(const std::string& path, DevicePublicKey& pub);

class PanelSecure {
 public:
  // A fresh ephemeral key and nonce; the hello text to send first.
  std::string client_hello();

  // Checks the server hello's signature with the device key and derives the
  // keys; false when it is no hello or does not verify.
  bool accept_server_hello(std::string_view text, const DevicePublicKey& device);

  // A sealed envelope for a request text, under the next sequence number.
  std::string seal(std::string_view text);

  // The plaintext of the next envelope; false when it does not open or does
  // not carry the next sequence number (then the expected number stays).
  bool open(std::string_view envelope, std::string& plaintext);

 private:
  std::optional<pelmora::ws::secure::EphemeralKey> own_;
  pelmora::ws::secure::Nonce nonce_c_{};
  std::optional<pelmora::ws::secure::GcmSealer> sealer_;
  std::optional<pelmora::ws::secure::GcmOpener> opener_;
  uint64_t tx_seq_ = 0;
  uint64_t rx_seq_ = 0;
  std::string scratch_;
};

}  // namespace pelmora::testing

// SecureSession: the state of one open panel secure session (the two
// direction keys and the two sequence counters), owned by one connection
// and never shared. Sealing and opening go through the cipher contexts the
// session sets up once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ws/secure/aead.h"

namespace pelmora::ws::secure {

class SecureSession {
 public:
  // s2c seals what this side sends, c2s opens what it receives. The counters
  // start at 0 for a new session.
  SecureSession(const Key& s2c_key, const Key& c2s_key, uint64_t tx_seq = 0, uint64_t rx_seq = 0);
  ~SecureSession();
  SecureSession(SecureSession&&) noexcept = default;
  SecureSession& operator=(SecureSession&&) noexcept = default;
  SecureSession(const SecureSession&) = delete;
  SecureSession& operator=(const SecureSession&) = delete;

  // Sequence number of the last sealed outgoing / last accepted incoming message.
  uint64_t tx_seq() const { return tx_seq_; }
  uint64_t rx_seq() const { return rx_seq_; }
  // The derived keys, for the tests that hold them against fixed vectors.
  const Key& s2c_key() const { return s2c_key_; }
  const Key& c2s_key() const { return c2s_key_; }

  // The envelope for the text under the next sequence number, the message
  // type bound into the additional data. Errors: "sequence exhausted" (the
  // counter is at its maximum and never wraps), "bad key", "random source
  // failed", "aead encrypt failed". The number is used even when sealing fails.
  Result<std::string> seal(std::string_view message_type, std::string_view text);
  // The same envelope appended to `out` (nothing appended on failure); the
  // session's scratch buffers are reused from one message to the next.
  Status seal_into(std::string_view message_type, std::string_view text, std::string& out);

  // The plaintext for the request router of an incoming envelope text, or
  // none when it is dropped (not an envelope, wrong or replayed sequence
  // number, bad Base64, wrong IV length, additional data that does not
  // match, failed authentication, plaintext that is not UTF-8). Nothing is
  // logged.
  std::optional<std::string> open(std::string_view text);

 private:
  uint64_t tx_seq_;
  uint64_t rx_seq_;
  Key s2c_key_;
  Key c2s_key_;
  GcmSealer sealer_;
  GcmOpener opener_;
  std::string aad_scratch_;
  std::string ct_scratch_;
};

}  // namespace pelmora::ws::secure

// SecureSession: the state of one open panel secure session (the two
// direction keys and the two sequence counters), owned by one connection
// and never shared. Sealing and opening go through the cipher contexts the
// session sets up once. SealJob: one outgoing message's sealing taken out
// of the session, so that a large message can be sealed on another thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ws/secure/aead.h"

namespace pelmora::ws::secure {

// The sealing of one message, numbered by its session and done by whoever
// holds it, on any thread: it has its own number, IV, additional data and
// cipher context, and shares nothing with the session.
class SealJob {
 public:
  SealJob(SealJob&&) noexcept = default;
  SealJob& operator=(SealJob&&) noexcept = default;

  // Appends the envelope of `text` to `out` (nothing on failure: "aead
  // encrypt failed"). Once per job.
  Status seal_into(std::string_view text, std::string& out);

 private:
  friend class SecureSession;
  explicit SealJob(const Key& key) : sealer_(key) {}

  GcmSealer sealer_;
  uint64_t seq_ = 0;
  Iv iv_{};
  std::string aad_;
};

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

  // Appends the envelope for the text under the next sequence number, the
  // message type bound into the additional data; nothing on failure:
  // "sequence exhausted" (the counter is at its maximum and never wraps),
  // "bad key", "random source failed", "aead encrypt failed". The number is
  // used even when sealing fails. The session's scratch buffers are reused
  // from one message to the next.
  Status seal_into(std::string_view message_type, std::string_view text, std::string& out);
  // The sealing of the next message, to be done elsewhere: its number is
  // taken now, so sequence order is the order of these calls and of
  // seal_into's. Errors as for seal_into, but for the job's own.
  Result<SealJob> seal_later(std::string_view message_type);

  // The plaintext for the request router of an incoming envelope text, or
  // none when it is dropped (not an envelope, wrong or replayed sequence
  // number, bad Base64, wrong IV length, additional data that does not
  // match, failed authentication, plaintext that is not UTF-8). Nothing is
  // logged.
  std::optional<std::string> open(std::string_view text);

 private:
  // Takes the next number and draws its IV, its additional data into
  // `aad`; the failure's text, or null (no Status: this is on the path of
  // every small message, and a success costs an allocation).
  const char* number_next(std::string_view message_type, Iv& iv, std::string& aad);

  uint64_t tx_seq_;  // of the last sealed outgoing message
  uint64_t rx_seq_;  // of the last accepted incoming one
  Key s2c_key_;      // for the sealings taken out
  GcmSealer sealer_;
  GcmOpener opener_;
  std::string aad_scratch_;
  std::string ct_scratch_;
};

}  // namespace pelmora::ws::secure

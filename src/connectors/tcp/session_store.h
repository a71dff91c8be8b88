// SessionStore: the resumable controller sessions of one connector. A token
// names the stored subscription set of a connection. A connection holds
// ("owns") its session while open; at close the session is released and
// stays resumable for the session lifetime; a sweep every 10 s removes
// released sessions whose lease ran out. The store holds at most the
// connector's session limit: a new session beyond it takes the place of the
// released one closest to expiry, and is refused when every session is
// held. Memory only, used on the gateway's one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "handset/string_map.h"

namespace pelmora::connectors::tcp {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kSessionSweepInterval{10};

// now + ttl seconds; now itself (with a warning) when that does not fit the clock.
Clock::time_point session_expires_at(Clock::time_point now, uint64_t ttl_sec);

enum class ClaimOutcome { kClaimed, kNotFound, kExpired, kHeldByOther };

struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::kNotFound;
  handset::StringSet subscriptions;  // kClaimed: the stored set
};

class SessionStore {
 public:
  // Claims a released (or own) unexpired session and renews its lease; an
  // expired released one is removed.
  ClaimResult claim(const std::string& token, const std::string& connection_id, uint64_t ttl_sec);

  // Stores a fresh session owned by the connection, replacing any under the
  // token. A token not stored yet, with `max_sessions` stored already, takes
  // the place of the released session closest to expiry; false (nothing
  // stored) when every session is held by a connection.
  bool create(const std::string& token, const std::string& connection_id, uint64_t ttl_sec, uint64_t max_sessions);

  // Stores the set in the connection's own session and renews its lease;
  // false when the session is gone or owned by another connection.
  bool refresh(const std::string& token, const std::string& connection_id, const handset::StringSet& subscriptions,
               uint64_t ttl_sec);

  // At close (or when the connection moves to another session): stores the
  // set, drops the owner and starts the lease. Sessions of others are left
  // alone, so a second release changes nothing.
  void release(const std::string& token, const std::string& connection_id, const handset::StringSet& subscriptions,
               uint64_t ttl_sec);

  // Removes released sessions whose lease ended at or before `now`; returns how many.
  size_t sweep(Clock::time_point now);

  size_t size() const { return sessions_.size(); }

 private:
  struct Entry {
    Clock::time_point lease_expiry;  // matters only while released
    handset::StringSet subscriptions;
    std::optional<std::string> owner;  // connection id while held
  };
  // The connection's own session, or nullptr.
  Entry* owned(const std::string& token, const std::string& connection_id);

  handset::StringMap<Entry> sessions_;
};

}  // namespace pelmora::connectors::tcp

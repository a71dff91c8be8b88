// Resumable controller sessions of one connector: a token names the stored
// subscription set of a connection. A connection holds ("owns") its session
// while open; at close the session is released and stays resumable for the
// session lifetime; a sweep every 10 s removes released sessions whose
// lease ran out. The store holds at most the connector's session limit: a
// new session beyond it takes the place of the released one closest to
// expiry, and is refused when every session is held. Memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bus/locked.h"
#include "handset/string_map.h"

namespace pelmora::connectors::tcp {

using Clock = std::chrono::steady_clock;

// A connection's subscribed handset ids, shared with its forwarder.
using SubscriptionSet = bus::Locked<handset::StringSet>;

struct TcpSessionEntry {
  Clock::time_point lease_expiry;  // matters only while released
  handset::StringSet subscriptions;
  std::optional<std::string> owner;  // connection id while claimed
};

using SessionMap = handset::StringMap<TcpSessionEntry>;
using SessionStore = bus::Locked<SessionMap>;

inline constexpr std::chrono::seconds kSessionSweepInterval{10};

// now + ttl seconds; now itself (with a warning) when that does not fit the clock.
Clock::time_point session_expires_at(Clock::time_point now, uint64_t ttl_sec);

enum class ClaimOutcome { kClaimed, kNotFound, kExpired, kHeldByOther };

struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::kNotFound;
  handset::StringSet subscriptions;  // kClaimed: the stored set
};

// Under the store's lock: claims a released (or own) unexpired entry and
// renews its lease; an expired released entry is removed.
boost::asio::awaitable<ClaimResult> claim_resume_session(SessionStore& store, const std::string& token,
                                                         const std::string& connection_id, uint64_t ttl_sec);

// Stores a fresh entry owned by the connection, replacing any under the
// token. A token not stored yet, with `max_sessions` stored already, takes
// the place of the released entry closest to expiry; false (nothing
// stored) when every entry is held by a connection.
boost::asio::awaitable<bool> create_owned_session(SessionStore& store, const std::string& token,
                                                  const std::string& connection_id, uint64_t ttl_sec,
                                                  uint64_t max_sessions);

// Copy of the set, taken under its lock.
boost::asio::awaitable<handset::StringSet> session_snapshot(SubscriptionSet& subscriptions);

// Stores a copy of the set in the connection's own session and renews its
// lease; false when the session is gone or owned by another connection.
boost::asio::awaitable<bool> refresh_session(SessionStore& store, const std::string& token,
                                             const std::string& connection_id, SubscriptionSet& subscriptions,
                                             uint64_t ttl_sec);

// At close (or when the connection moves to another session): stores the
// set, drops the owner and starts the lease. Entries of others are left alone.
boost::asio::awaitable<void> release_session(SessionStore& store, const std::string& token,
                                             const std::string& connection_id, SubscriptionSet& subscriptions,
                                             uint64_t ttl_sec);

// Removes released entries whose lease expired at or before `now`; returns how many.
size_t sweep_expired_sessions(SessionMap& sessions, Clock::time_point now);

// Starts the detached sweep: first after `interval`, then every `interval`.
void spawn_session_gc(const boost::asio::any_io_executor& executor, std::shared_ptr<SessionStore> store,
                      Clock::duration interval = kSessionSweepInterval);

}  // namespace pelmora::connectors::tcp

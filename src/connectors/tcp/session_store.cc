/*
 * Keeps resumable sessions in a map from token to an entry holding the subscription set, the
 * owning connection id (absent once released) and a lease expiry. A connection creates or claims a
 * session, refreshes it as its subscriptions change and releases it at close, which starts the
 * lease. A held entry is never removed by claim, by create's eviction or by sweep; only create
 * under the same token replaces it.
 */
#include "connectors/tcp/session_store.h"

#include "connectors/tcp/log_target.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

// The gap to the clock's largest time point is measured first, in whole seconds, so the addition
// below cannot overflow; a session given the fallback expires at once and goes at the next sweep.
Clock::time_point session_expires_at(Clock::time_point now, uint64_t ttl_sec) {
  using Secs = std::chrono::seconds;
  auto room = std::chrono::duration_cast<Secs>(Clock::time_point::max() - now).count();
  if (room < 0 || ttl_sec > static_cast<uint64_t>(room)) {
    PLOG_WARN(kLogTarget, "tcp session ttl is too large; expiring session without extending lease",
              logging::field("ttl", ttl_sec));
    return now;
  }
  return now + Secs(static_cast<Secs::rep>(ttl_sec));
}

ClaimResult SessionStore::claim(const std::string& token, const std::string& connection_id, uint64_t ttl_sec) {
  auto now = Clock::now();
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return {ClaimOutcome::kNotFound, {}};
  Entry& entry = it->second;
  if (entry.owner && *entry.owner != connection_id) return {ClaimOutcome::kHeldByOther, {}};
  // Only a released session can lapse: a held entry's expiry is not checked, so a claim by its own
  // connection just renews the lease.
  if (!entry.owner && now >= entry.lease_expiry) {
    sessions_.erase(it);
    return {ClaimOutcome::kExpired, {}};
  }
  entry.owner = connection_id;
  entry.lease_expiry = session_expires_at(now, ttl_sec);
  return {ClaimOutcome::kClaimed, entry.subscriptions};
}

bool SessionStore::create(const std::string& token, const std::string& connection_id, uint64_t ttl_sec,
                          uint64_t max_sessions) {
  if (!sessions_.contains(token)) {
    // Eviction runs only for a new token. With limit 2, one held and one released session, the
    // released one is erased; with max_sessions 0 the map is empty, no released entry is found and
    // the call returns false.
    while (sessions_.size() >= max_sessions) {
      // A released session is only kept for a possible resume; a held one
      // is in use and never goes.
      auto closest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (!it->second.owner && (closest == sessions_.end() || it->second.lease_expiry < closest->second.lease_expiry))
          closest = it;
      }
      if (closest == sessions_.end()) return false;
      PLOG_DEBUG(kLogTarget, "tcp session limit reached; dropping the released session closest to expiry",
                 logging::field("limit", max_sessions));
      sessions_.erase(closest);
    }
  }
  // Overwrites any entry under the token, clearing its subscriptions and taking ownership, even
  // from another connection.
  sessions_[token] = Entry{session_expires_at(Clock::now(), ttl_sec), {}, connection_id};
  return true;
}

SessionStore::Entry* SessionStore::owned(const std::string& token, const std::string& connection_id) {
  Entry* entry = handset::find_in(sessions_, token);
  // The optional owner compares unequal to any id once released, so refresh and release act only
  // on a session the connection still holds.
  return entry && entry->owner == connection_id ? entry : nullptr;
}

bool SessionStore::refresh(const std::string& token, const std::string& connection_id,
                           const handset::StringSet& subscriptions, uint64_t ttl_sec) {
  Entry* entry = owned(token, connection_id);
  if (!entry) return false;
  entry->subscriptions = subscriptions;
  entry->lease_expiry = session_expires_at(Clock::now(), ttl_sec);
  return true;
}

void SessionStore::release(const std::string& token, const std::string& connection_id,
                           const handset::StringSet& subscriptions, uint64_t ttl_sec) {
  Entry* entry = owned(token, connection_id);
  if (!entry) return;
  entry->subscriptions = subscriptions;
  entry->owner.reset();
  entry->lease_expiry = session_expires_at(Clock::now(), ttl_sec);
}

size_t SessionStore::sweep(Clock::time_point now) {
  // The <= test drops an entry whose lease ends exactly at now, matching claim's >= test.
  return std::erase_if(sessions_, [now](const auto& kv) { return !kv.second.owner && kv.second.lease_expiry <= now; });
}

}  // namespace pelmora::connectors::tcp

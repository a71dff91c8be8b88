/*
 * Keeps the in-memory login sessions and the per-address login attempt counts, both under their
 * own locks. It also builds the shared AppState. A session is live for kSessionLifetime after it
 * is issued. Dead sessions are pruned whenever one is inserted, and also on demand. The limiter
 * keeps up to kMaxAttemptsPerWindow attempt times per address within kRateWindow and refuses the
 * next one.
 */
#include "admin/state/state.h"

#include <limits>

#include <boost/asio/system_executor.hpp>

namespace pelmora::admin {

namespace {

// An attempt later than t has age zero, so a t earlier than stored times never yields a negative
// age.
Clock::duration age_at(Clock::time_point attempt, Clock::time_point t) {
  return attempt > t ? Clock::duration::zero() : t - attempt;
}

// Only pops from the front, and stops at the first entry younger than the window.
void drop_aged(std::deque<Clock::time_point>& q, Clock::time_point t) {
  while (!q.empty() && age_at(q.front(), t) >= kRateWindow) q.pop_front();
}

}  // namespace

bool session_is_live(Clock::time_point issued, Clock::time_point now) {
  // An issue instant later than now is treated as live, not as expired.
  if (now < issued) return true;
  return now - issued < kSessionLifetime;
}

std::optional<Clock::time_point> SessionStore::find(const std::string& token) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionStore::remove_if_expired(const std::string& token, Clock::time_point now) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(token);
  if (it != sessions_.end() && !session_is_live(it->second, now)) sessions_.erase(it);
}

void SessionStore::insert(const std::string& token, Clock::time_point issued) {
  std::unique_lock lock(mu_);
  // Pruning on every insert keeps the map from growing with sessions that have expired.
  std::erase_if(sessions_, [&](const auto& kv) { return !session_is_live(kv.second, issued); });
  sessions_[token] = issued;
}

void SessionStore::remove(const std::string& token) {
  std::unique_lock lock(mu_);
  sessions_.erase(token);
}

void SessionStore::prune(Clock::time_point now) {
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return !session_is_live(kv.second, now); });
}

void prune_expired_sessions(SessionStore& sessions) { sessions.prune(Clock::now()); }

LoginRateLimiter::Decision LoginRateLimiter::check(const std::string& ip) { return check_at(ip, Clock::now()); }

LoginRateLimiter::Decision LoginRateLimiter::check_at(const std::string& ip, Clock::time_point t) {
  std::lock_guard lock(mu_);
  // The counter saturates rather than wrapping around to zero.
  if (checks_ < std::numeric_limits<uint64_t>::max()) ++checks_;
  // Every kSweepEveryChecks (64) calls, all addresses are swept. An address whose attempts have
  // all aged out is erased, so one-off addresses do not pile up.
  if (checks_ >= kSweepEveryChecks) {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      drop_aged(it->second, t);
      it = it->second.empty() ? attempts_.erase(it) : std::next(it);
    }
    checks_ = 0;
  }
  auto& q = attempts_[ip];
  drop_aged(q, t);
  // A refused attempt is not recorded. The eleventh attempt within the window is refused.
  if (q.size() >= kMaxAttemptsPerWindow) {
    // The wait lasts until the oldest attempt leaves the window. For example, if that attempt is
    // 59.5 s old, 0.5 s is left, which truncates to 0 and is raised to 1.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(kRateWindow - age_at(q.front(), t)).count();
    return Decision{false, static_cast<uint64_t>(left < 1 ? 1 : left)};
  }
  q.push_back(t);
  return Decision{true, 0};
}

void LoginRateLimiter::forgive_last(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(ip);
  if (it == attempts_.end()) return;
  // Removes the most recent attempt, then drops the address once its queue is empty.
  if (!it->second.empty()) it->second.pop_back();
  if (it->second.empty()) attempts_.erase(it);
}

AppState make_app_state(AdminConfig config, std::shared_ptr<BlockingPools> pools) {
  AppState s;
  s.config = std::make_shared<const AdminConfig>(std::move(config));
  s.sessions = std::make_shared<SessionStore>();
  s.login_limiter = std::make_shared<LoginRateLimiter>();
  s.admin_config_write_lock = std::make_shared<std::mutex>();
  // On the system executor, which outlives every turn: a wait completes on
  // the waiter's own executor all the same.
  s.replacement_lock = std::make_shared<ReplacementLock>(boost::asio::system_executor(), 1);
  // A channel of capacity 1 with its single token put in at the start, so the first turn does not
  // wait.
  s.replacement_lock->try_send(boost::system::error_code());
  s.pools = std::move(pools);
  return s;
}

}  // namespace pelmora::admin

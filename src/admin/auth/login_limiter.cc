/*
 * Keeps one deque of attempt times per client address, oldest first. check drops times that have
 * left the window, refuses at the limit, and otherwise records the attempt. forgive_last removes
 * the newest attempt after a success.
 */
#include "admin/auth/login_limiter.h"

#include <limits>

namespace pelmora::admin {

namespace {

Clock::duration age_at(Clock::time_point attempt, Clock::time_point t) {
  // An attempt stamped after t counts as age zero, so it stays inside the window.
  return attempt > t ? Clock::duration::zero() : t - attempt;
}

void drop_aged(std::deque<Clock::time_point>& q, Clock::time_point t) {
  while (!q.empty() && age_at(q.front(), t) >= kRateWindow) q.pop_front();
}

}  // namespace

LoginRateLimiter::Decision LoginRateLimiter::check(const std::string& ip, Clock::time_point t) {
  if (checks_ < std::numeric_limits<uint64_t>::max()) ++checks_;
  if (checks_ >= kSweepEveryChecks) {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      drop_aged(it->second, t);
      it = it->second.empty() ? attempts_.erase(it) : std::next(it);
    }
    checks_ = 0;
  }
  auto& q = attempts_[ip];
  drop_aged(q, t);
  if (q.size() >= kMaxAttemptsPerWindow) {
    // The wait is how long until the oldest attempt leaves the window. An oldest attempt 45 s old
    // gives 60 - 45 = 15 s, and anything under one second is raised to 1.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(kRateWindow - age_at(q.front(), t)).count();
    return Decision{false, static_cast<uint64_t>(left < 1 ? 1 : left)};
  }
  q.push_back(t);
  return Decision{true, 0};
}

void LoginRateLimiter::forgive_last(const std::string& ip) {
  auto it = attempts_.find(ip);
  if (it == attempts_.end()) return;
  if (!it->second.empty()) it->second.pop_back();
  if (it->second.empty()) attempts_.erase(it);
}

}  // namespace pelmora::admin

// The login rate limit: at most ten attempts per client address in any
// minute. A successful login is forgiven; addresses that stopped trying are
// forgotten at every 64th check. The table lives in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace pelmora::admin {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::size_t kMaxAttemptsPerWindow = 10;
inline constexpr uint64_t kSweepEveryChecks = 64;

class LoginRateLimiter {
 public:
  struct Decision {
    bool allowed = true;
    uint64_t retry_after_secs = 0;  // when refused
  };

  // An attempt from `ip` (a client IP text, no port) at `t`.
  Decision check(const std::string& ip, Clock::time_point t);
  void forgive_last(const std::string& ip);

 private:
  std::map<std::string, std::deque<Clock::time_point>, std::less<>> attempts_;
  uint64_t checks_ = 0;
};

}  // namespace pelmora::admin

// The login rate limit: at most ten attempts per client address in any
// minute. A successful login is forgiven; the table lives in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace pelmora::admin {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::size_t kMaxAttemptsPerWindow = 10;
inline constexpr uint64_t kSweepEveryChecks = 64;

namespace testing {
struct LoginLimiterProbe;
}  // namespace testing

class LoginRateLimiter {
 public:
  struct Decision {
    bool allowed = true;
    uint64_t retry_after_secs = 0;  // when refused
  };

  // Keys are client IP texts (no port).
  Decision check(const std::string& ip);
  Decision check_at(const std::string& ip, Clock::time_point t);
  void forgive_last(const std::string& ip);

 private:
  // The tests' view of the table (tests/testing/login_limiter_probe.h).
  friend struct testing::LoginLimiterProbe;

  mutable std::mutex mu_;
  std::map<std::string, std::deque<Clock::time_point>, std::less<>> attempts_;
  uint64_t checks_ = 0;
};

}  // namespace pelmora::admin

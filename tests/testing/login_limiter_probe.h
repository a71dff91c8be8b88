// A look into the admin login rate limiter's table, which the limiter does
// not show: the tests check that it forgets idle addresses and that a
// refused attempt records nothing.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "admin/app_state.h"

namespace pelmora::admin::testing {

struct LoginLimiterProbe {
  static std::size_t tracked_addresses(const LoginRateLimiter& limiter) {
    std::lock_guard lock(limiter.mu_);
    return limiter.attempts_.size();
  }
  static std::size_t attempts_of(const LoginRateLimiter& limiter, const std::string& ip) {
    std::lock_guard lock(limiter.mu_);
    auto it = limiter.attempts_.find(ip);
    return it == limiter.attempts_.end() ? 0 : it->second.size();
  }
};

}  // namespace pelmora::admin::testing

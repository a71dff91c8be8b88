// The shared state every admin route receives: the effective settings, the
// bearer-token sessions, the per-address login rate limiter, the lock that
// serialises rewrites of the admin configuration file, the lock that
// serialises replacements of the gateway's project and configuration, and
// the pools that carry blocking work. Sessions and attempts live in memory
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "admin/state/blocking_pool.h"
#include "admin/bootstrap/settings.h"

namespace pelmora::admin {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kSessionLifetime{3600};
inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::size_t kMaxAttemptsPerWindow = 10;
inline constexpr uint64_t kSweepEveryChecks = 64;
inline constexpr std::chrono::seconds kPrunePeriod{300};

// True while now lies less than the lifetime after the issue, or before it.
bool session_is_live(Clock::time_point issued, Clock::time_point now);

// Token text to issue instant. Lookups share the lock; changes take it alone.
class SessionStore {
 public:
  std::optional<Clock::time_point> find(const std::string& token) const;
  // Removes the token when it is still there and still not live at `now`.
  void remove_if_expired(const std::string& token, Clock::time_point now);
  // Prunes what is dead at `issued`, then inserts the token.
  void insert(const std::string& token, Clock::time_point issued);
  void remove(const std::string& token);
  void prune(Clock::time_point now);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> sessions_;
};

void prune_expired_sessions(SessionStore& sessions);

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

// The replacement lock: a channel holding one token. A turn takes the token
// and puts it back when it ends; whoever waits receives it in the order they
// asked, and a wait that is cancelled takes nothing.
using ReplacementLock = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct AppState {
  std::shared_ptr<const AdminConfig> config;
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<LoginRateLimiter> login_limiter;
  // Guards no data; held while the admin configuration file is rewritten.
  std::shared_ptr<std::mutex> admin_config_write_lock;
  // Guards no data; held by a project upload or a gateway configuration
  // replacement from its swap to its commit or rollback (see
  // take_replacement_turn).
  std::shared_ptr<ReplacementLock> replacement_lock;
  std::shared_ptr<BlockingPools> pools;
};

// A fresh state around the finished settings.
AppState make_app_state(AdminConfig config, std::shared_ptr<BlockingPools> pools);

}  // namespace pelmora::admin

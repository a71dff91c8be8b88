// Session lifetime and the login rate limiter, decided at given instants.
#include <gtest/gtest.h>

#include "admin/auth/bearer_sessions.h"
#include "admin/auth/login_limiter.h"

namespace pelmora::admin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SessionLifetimeTest, LiveForLessThanAnHour) {
  Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(session_is_live(t0, t0));
  EXPECT_TRUE(session_is_live(t0, t0 + seconds(3599)));
  EXPECT_FALSE(session_is_live(t0, t0 + seconds(3600)));
  EXPECT_TRUE(session_is_live(t0, t0 - seconds(5)));

  BearerSessions store;
  store.insert("old", t0);
  store.insert("new", t0 + seconds(3000));
  store.remove_if_expired("new", t0 + seconds(3601));  // still live at that instant
  EXPECT_EQ(store.find("old"), t0);  // not pruned by a removal
  EXPECT_EQ(store.find("new"), t0 + seconds(3000));
  // A new session prunes what is dead at its issue instant.
  store.insert("newest", t0 + seconds(3600));
  EXPECT_FALSE(store.find("old").has_value());
  EXPECT_TRUE(store.find("new").has_value());
  store.remove_if_expired("new", t0 + seconds(6600));
  EXPECT_FALSE(store.find("new").has_value());
}

// How many attempts `ip` may still make at `t` (each one made counts).
int allowed_now(LoginRateLimiter& rl, const std::string& ip, Clock::time_point t) {
  int n = 0;
  while (n <= 10 && rl.check(ip, t).allowed) ++n;
  return n;
}

TEST(RateLimiterTest, TenPerMinuteWithRetryDelay) {
  LoginRateLimiter rl;
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rl.check("10.0.0.1", t0).allowed);
  struct Case {
    Clock::duration age;
    bool allowed;
    uint64_t retry;
  } cases[] = {
      {milliseconds(300), false, 59},
      {milliseconds(59500), false, 1},
      {milliseconds(59999), false, 1},
  };
  for (const auto& c : cases) {
    auto d = rl.check("10.0.0.1", t0 + c.age);
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.retry_after_secs, c.retry);
  }
  // Another address has its own count.
  EXPECT_TRUE(rl.check("10.0.0.2", t0).allowed);
  // Once the oldest attempts are 60 s old, ten new ones are allowed: the
  // refusals in between recorded nothing.
  EXPECT_EQ(allowed_now(rl, "10.0.0.1", t0 + seconds(60)), 10);
}

TEST(RateLimiterTest, ForgiveAndSweep) {
  LoginRateLimiter rl;
  Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(rl.check("a", t0).allowed);
  rl.forgive_last("a");
  rl.forgive_last("never-seen");
  EXPECT_EQ(allowed_now(rl, "a", t0), 10);

  // The sweep at every 64th check forgets what aged out and keeps what did not.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(rl.check("idle-" + std::to_string(i), t0).allowed);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rl.check("recent", t0 + seconds(30)).allowed);
  for (uint64_t i = 0; i < kSweepEveryChecks; ++i) rl.check("busy", t0 + seconds(61) + milliseconds(i));
  EXPECT_FALSE(rl.check("recent", t0 + seconds(62)).allowed);
  EXPECT_EQ(allowed_now(rl, "idle-0", t0 + seconds(62)), 10);
}

}  // namespace
}  // namespace pelmora::admin

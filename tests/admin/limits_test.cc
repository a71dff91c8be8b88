// Session lifetime and the login rate limiter, decided at given instants.
#include <gtest/gtest.h>

#include "admin/app_state.h"
#include "testing/login_limiter_probe.h"

namespace pelmora::admin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LoginLimiterProbe;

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

TEST(RateLimiterTest, TenPerMinuteWithRetryDelay) {
  LoginRateLimiter rl;
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rl.check_at("10.0.0.1", t0).allowed);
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
    auto d = rl.check_at("10.0.0.1", t0 + c.age);
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.retry_after_secs, c.retry);
  }
  EXPECT_EQ(LoginLimiterProbe::attempts_of(rl, "10.0.0.1"), 10u);  // refusals record nothing
  // Another address has its own count.
  EXPECT_TRUE(rl.check_at("10.0.0.2", t0).allowed);
  // Once the oldest attempt is 60 s old a new one is allowed.
  EXPECT_TRUE(rl.check_at("10.0.0.1", t0 + seconds(60)).allowed);
  EXPECT_EQ(LoginLimiterProbe::attempts_of(rl, "10.0.0.1"), 1u);
}

TEST(RateLimiterTest, ForgiveAndSweep) {
  LoginRateLimiter rl;
  Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(rl.check_at("a", t0).allowed);
  rl.forgive_last("a");
  EXPECT_EQ(LoginLimiterProbe::tracked_addresses(rl), 0u);
  rl.forgive_last("never-seen");

  // Addresses that stopped trying vanish at the 64th check.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(rl.check_at("idle-" + std::to_string(i), t0).allowed);
  EXPECT_EQ(LoginLimiterProbe::tracked_addresses(rl), 30u);
  for (int i = 0; i < 33; ++i) rl.check_at("busy", t0 + seconds(61) + milliseconds(i));
  EXPECT_EQ(LoginLimiterProbe::tracked_addresses(rl), 1u);
}

}  // namespace
}  // namespace pelmora::admin

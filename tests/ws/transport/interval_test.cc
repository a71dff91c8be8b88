#include "ws/transport/interval.h"

#include <gtest/gtest.h>

namespace pelmora::ws::transport {
namespace {

using namespace std::chrono_literals;

TEST(IntervalScheduleTest, FirstTickAtOnceOverdueTicksCatchUpWithoutShifting) {
  const auto t0 = IntervalSchedule::Clock::now();
  IntervalSchedule s(t0, 10s);
  EXPECT_TRUE(s.due(t0));
  s.take();
  EXPECT_FALSE(s.due(t0 + 9s));
  // Taken 25 s in: the ticks of 10 s and 20 s are both still due, then 30 s.
  const auto late = t0 + 25s;
  EXPECT_TRUE(s.due(late));
  s.take();
  EXPECT_TRUE(s.due(late));
  s.take();
  EXPECT_FALSE(s.due(late));
  EXPECT_EQ(s.next_due(), t0 + 30s);
}

TEST(IntervalScheduleTest, ConfiguredPeriodsHaveAFloor) {
  EXPECT_EQ(IntervalSchedule::period_at_least(0, 1000), 1000ms);
  EXPECT_EQ(IntervalSchedule::period_at_least(500, 1000), 1000ms);
  EXPECT_EQ(IntervalSchedule::period_at_least(30000, 1000), 30000ms);
  EXPECT_EQ(IntervalSchedule::period_at_least(0, 1), 1ms);
  // Absurd values stay representable on the clock.
  EXPECT_GT(IntervalSchedule::period_at_least(UINT64_MAX, 1), 0ms);
}

}  // namespace
}  // namespace pelmora::ws::transport

// IntervalSchedule: the tick rule of the connection's heartbeat and status
// timers. Tick n is due at
// start + n * period (the first at once); a tick taken late does not shift
// the schedule, so overdue ticks come one after another until it has caught
// up. Pure arithmetic on the clock, so a loop can wait for its next due time
// on one timer together with its other wake-ups.
#pragma once

#include <chrono>
#include <cstdint>

namespace pelmora::ws::transport {

class IntervalSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  IntervalSchedule(Clock::time_point start, std::chrono::milliseconds period)
      : start_(start), period_(period.count() > 0 ? period : std::chrono::milliseconds(1)) {}

  // The period for a configured value in milliseconds, never below `floor`.
  static std::chrono::milliseconds period_at_least(uint64_t configured_ms, uint64_t floor_ms) {
    uint64_t ms = configured_ms < floor_ms ? floor_ms : configured_ms;
    // Beyond this a schedule would overflow the clock; a day is far enough.
    constexpr uint64_t kMaxMs = 24ull * 3600 * 1000;
    if (ms > kMaxMs) ms = kMaxMs;
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
  }

  Clock::time_point next_due() const { return start_ + period_ * taken_; }
  bool due(Clock::time_point now) const { return now >= next_due(); }
  // Marks the next tick as delivered.
  void take() { ++taken_; }

 private:
  Clock::time_point start_;
  std::chrono::milliseconds period_;
  int64_t taken_ = 0;
};

}  // namespace pelmora::ws::transport

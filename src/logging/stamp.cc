#include "logging/stamp.h"

#include <chrono>

#include <fmt/format.h>

namespace pelmora::logging {

std::string utc_stamp(std::int64_t ns_since_epoch) {
  using namespace std::chrono;
  // Plain calendar arithmetic on 64-bit counts; no time_t on the way.
  const sys_time<nanoseconds> t{nanoseconds(ns_since_epoch)};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  // The time of day from the count itself: the day's start in nanoseconds
  // lies beyond the 64-bit range for the earliest days.
  nanoseconds of_day = t.time_since_epoch() % days(1);
  if (of_day < nanoseconds::zero()) of_day += days(1);
  const hh_mm_ss<microseconds> clock{floor<microseconds>(of_day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

}  // namespace pelmora::logging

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
  const hh_mm_ss<microseconds> clock{floor<microseconds>(t - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

}  // namespace pelmora::logging

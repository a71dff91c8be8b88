#include "logging/stamp.h"

#include <chrono>

#include <fmt/format.h>

namespace pelmora::logging {

std::string utc_stamp(std::int64_t ns_since_epoch) {
  // Plain calendar arithmetic on 64-bit counts of seconds and days (no
  // time_t on the way, and no day turned back into nanoseconds, which
  // would overflow at the ends of the range).
  constexpr std::int64_t kNs = 1'000'000'000, kDay = 86'400;
  std::int64_t sec = ns_since_epoch / kNs, sub = ns_since_epoch % kNs;
  if (sub < 0) {
    sec -= 1;
    sub += kNs;
  }
  std::int64_t day = sec / kDay, in_day = sec % kDay;
  if (in_day < 0) {
    day -= 1;
    in_day += kDay;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), in_day / 3600,
                     in_day / 60 % 60, in_day % 60, sub / 1000);
}

}  // namespace pelmora::logging

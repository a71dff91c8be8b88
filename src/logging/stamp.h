// The console's time stamp: a wall-clock instant as UTC with microseconds,
// "2040-02-29T12:34:56.789012Z", computed by our own calendar arithmetic
// from 64-bit nanoseconds, so it stays right after 2038 where time_t is
// 32-bit.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora::logging {

std::string utc_stamp(std::int64_t ns_since_epoch);

}  // namespace pelmora::logging

// The wall clock: now as 64-bit nanoseconds since 1970-01-01T00:00:00Z on
// every architecture, past 2038 included. On 32-bit ARM, time_t and the
// clocks of the C and C++ libraries built on it (time(), localtime_r,
// std::chrono::system_clock::now()) end at 2038-01-19T03:14:07Z; this reads
// the kernel's 64-bit clock instead. Every wall-clock reading in the
// programs goes through it.
#pragma once

#include <cstdint>

namespace pelmora::wall_clock {

// Nanoseconds since the epoch (good until the year 2262).
std::int64_t now_ns();

}  // namespace pelmora::wall_clock

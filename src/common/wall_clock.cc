// Built with _TIME_BITS=64 (src/CMakeLists.txt), so clock_gettime is the
// C library's 64-bit one on 32-bit ARM too. Nothing here may include a
// header or take a type whose layout depends on time_t, lest it disagree
// with the rest of the program, which keeps the system's 32-bit time_t.
#include "common/wall_clock.h"

#include <time.h>

static_assert(sizeof(time_t) == 8, "build this file with -D_TIME_BITS=64");

namespace pelmora::wall_clock {

std::int64_t now_ns() {
  struct timespec ts {};
  // CLOCK_REALTIME cannot fail with a valid pointer.
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace pelmora::wall_clock

// Built with _TIME_BITS=64 (tests/CMakeLists.txt), as src/common/wall_clock.cc
// is, and for the same reason: utimensat then takes 64-bit seconds on 32-bit
// ARM. No type whose layout depends on time_t crosses this file's edge.
#include "testing/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

static_assert(sizeof(time_t) == 8, "build this file with -D_TIME_BITS=64");

namespace pelmora::testing {

bool set_file_time(const std::string& path, std::int64_t ns_since_epoch) {
  constexpr std::int64_t kNs = 1'000'000'000;
  std::int64_t sec = ns_since_epoch / kNs, ns = ns_since_epoch % kNs;
  if (ns < 0) {
    sec -= 1;
    ns += kNs;
  }
  const struct timespec times[2] = {{static_cast<time_t>(sec), static_cast<long>(ns)},
                                    {static_cast<time_t>(sec), static_cast<long>(ns)}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace pelmora::testing

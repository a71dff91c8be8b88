#include "logging/stamp.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/wall_clock.h"
#include "logging/log.h"

namespace pelmora::logging {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Both sides of the 32-bit time_t's end, leap days, before 1970 and the ends
// of the 64-bit nanosecond range; fractions are cut, never rounded.
TEST(StampTest, UtcWithMicroseconds) {
  struct Case {
    std::int64_t ns;
    std::string stamp;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {999, "1970-01-01T00:00:00.000000Z"},
      {2147483647 * kSecond, "2038-01-19T03:14:07.000000Z"},
      {2147483648 * kSecond + 500'000, "2038-01-19T03:14:08.000500Z"},
      {2214131696789012345, "2040-02-29T12:34:56.789012Z"},
      {4107542399 * kSecond, "2100-02-28T23:59:59.000000Z"},
      {4107542400 * kSecond, "2100-03-01T00:00:00.000000Z"},
      {4294967296 * kSecond, "2106-02-07T06:28:16.000000Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_stamp(c.ns), c.stamp) << c.ns;
}

// A console line begins with the stamp of the moment it was written.
TEST(StampTest, ConsoleLineStampedFromTheWallClock) {
  init("info");
  ::testing::internal::CaptureStdout();
  const std::string before = utc_stamp(wall_clock::now_ns());
  write(Level::kInfo, "pelmora_server::test", "stamped", {});
  const std::string after = utc_stamp(wall_clock::now_ns());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_GT(out.size(), before.size()) << out;
  const std::string stamp = out.substr(0, before.size());
  // Stamps of one width sort as their times do.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(out[before.size()], ' ') << out;
  EXPECT_TRUE(out.ends_with(" stamped\n")) << out;
}

}  // namespace
}  // namespace pelmora::logging

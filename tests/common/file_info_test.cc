#include "common/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/wall_clock.h"
#include "config/test_env.h"
#include "testing/file_times.h"

namespace pelmora::file {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// File times read back to the nanosecond on both sides of the end of a
// 32-bit time_t, before 1970 and past the end of an unsigned one.
TEST(FileInfoTest, TimesOnEitherSideOf2038) {
  testing::TempDir dir;
  const std::string at = (dir / "f").string();
  testing::write_file(at, "x");
  struct Case {
    const char* name;
    std::int64_t ns;
  } cases[] = {
      {"1969", -15 * kSecond + 250},
      {"last second of a 32-bit time_t", 2147483647 * kSecond + 999'999'999},
      {"first second after it", 2147483648 * kSecond},
      {"2040-02-29T12:34:56.789012345Z", 2214131696789012345},
      {"2106, past an unsigned 32-bit time", 4294967296 * kSecond + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::set_file_time(at, c.ns)) << std::strerror(errno);
    Result<FileInfo> info = lstat_info(at);
    ASSERT_TRUE(info.ok()) << info.error().render();
    EXPECT_EQ(info->modified_ns, c.ns);
    EXPECT_TRUE(S_ISREG(info->mode));
    EXPECT_EQ(info->uid, ::geteuid());
  }
}

// A link is the link itself; a name is taken relative to its directory.
TEST(FileInfoTest, LinksNotFollowedAndNamesRelativeToTheirDirectory) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_directory_symlink(dir / "d", dir / "link");
  Fd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(parent.get(), 0);
  struct Case {
    const char* name;
    bool directory, link;
  } cases[] = {{"d", true, false}, {"link", false, true}};
  for (const auto& c : cases) {
    Result<FileInfo> info = lstat_info_at(parent.get(), c.name);
    ASSERT_TRUE(info.ok()) << c.name;
    EXPECT_EQ(S_ISDIR(info->mode), c.directory) << c.name;
    EXPECT_EQ(S_ISLNK(info->mode), c.link) << c.name;
  }
  Result<FileInfo> missing = lstat_info_at(parent.get(), "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// The wall clock agrees with the file system's: a file written between two
// readings is dated between them (the file system's clock runs on a coarse
// tick, so it may lag by a little).
TEST(WallClockTest, AgreesWithTheFileSystemClock) {
  testing::TempDir dir;
  const std::string at = (dir / "f").string();
  const std::int64_t before = wall_clock::now_ns();
  testing::write_file(at, "x");
  const std::int64_t after = wall_clock::now_ns();
  Result<FileInfo> info = lstat_info(at);
  ASSERT_TRUE(info.ok()) << info.error().render();
  EXPECT_LE(before, after);
  EXPECT_GE(info->modified_ns, before - kSecond);
  EXPECT_LE(info->modified_ns, after);
}

}  // namespace
}  // namespace pelmora::file

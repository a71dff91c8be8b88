#include "common/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/wall_clock.h"
#include "config/test_env.h"
#include "testing/file_times.h"
#include "testing/ramfs.h"

namespace pelmora::file {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMilli = 1'000'000;

FileInfo info_with_times(std::int64_t modified_ns, std::int64_t changed_ns) {
  FileInfo info;
  info.device = 7;
  info.inode = 42;
  info.size = 100;
  info.modified_ns = modified_ns;
  info.changed_ns = changed_ns;
  return info;
}

// Writes `text` over the start of the file, in place: no new inode, no
// truncation.
bool overwrite(const std::string& path, const std::string& text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.get() >= 0 && ::pwrite(fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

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

// Everything that tells one content from another counts; the mode and the
// owner do not (changing them moves the change time anyway).
TEST(FileIdentityTest, TheSameFileWithTheSameSizeAndTimes) {
  const FileInfo base = info_with_times(5 * kSecond + 1, 5 * kSecond + 2);
  struct Case {
    const char* name;
    void (*change)(FileInfo&);
    bool same;
  } cases[] = {
      {"unchanged", [](FileInfo&) {}, true},
      {"mode and owner", [](FileInfo& i) { i.mode = 0600, i.uid = 1000; }, true},
      {"device", [](FileInfo& i) { ++i.device; }, false},
      {"inode", [](FileInfo& i) { ++i.inode; }, false},
      {"size", [](FileInfo& i) { ++i.size; }, false},
      {"modification time", [](FileInfo& i) { ++i.modified_ns; }, false},
      {"change time", [](FileInfo& i) { ++i.changed_ns; }, false},
  };
  for (const auto& c : cases) {
    FileInfo other = base;
    c.change(other);
    EXPECT_EQ(base.same_identity(other), c.same) << c.name;
  }
}

// A look is racy while the newer of the two times is younger than their
// granularity: the clock's lag, plus the unit the times are rounded to.
TEST(FileIdentityTest, RacyWhileTheTimesAreYoungerThanTheirGranularity) {
  const std::int64_t t = 1'700'000'000 * kSecond;  // a whole even second
  const std::int64_t fine = t + 123'456'789;
  const std::int64_t lag = timestamp_granularity_ns(info_with_times(fine, fine));
  ASSERT_GT(lag, 0);
  ASSERT_LT(lag, kSecond) << "the kernel's coarse clock lags by less than a second";

  struct Case {
    const char* name;
    std::int64_t modified, changed, looked_at, granularity;
    bool racy;
  } cases[] = {
      {"fine times, looked at within the lag", fine, fine, fine + lag - 1, lag, true},
      {"fine times, a lag later", fine, fine, fine + lag, lag, false},
      {"fine times, long after", fine, fine, fine + 3600 * kSecond, lag, false},
      {"looked at before the times (a clock set back)", fine, fine, fine - kSecond, lag, true},
      {"modification time set back: the change time counts", t - 3600 * kSecond + 7, fine, fine + 1, lag, true},
      {"modification time set ahead: racy until then", fine + 60 * kSecond, fine, fine + 30 * kSecond, lag, true},
      {"whole two seconds (FAT): a second later", t, t, t + kSecond, 2 * kSecond + lag, true},
      {"whole two seconds (FAT): two seconds and a lag later", t, t, t + 2 * kSecond + lag, 2 * kSecond + lag,
       false},
      {"whole odd seconds", t + kSecond, t + kSecond, t + 2 * kSecond, kSecond + lag, true},
      {"hundredths (exFAT)", t + 130 * kMilli, t + 130 * kMilli, t + 135 * kMilli, 10 * kMilli + lag, true},
      {"two seconds on one time, fine on the other", t, fine, fine + lag, 2 * kSecond + lag, true},
      {"1901, looked at now", -2'147'483'648 * kSecond + 1, -2'147'483'648 * kSecond + 1, fine, lag, false},
      {"the earliest time there is", std::numeric_limits<std::int64_t>::min() + 1,
       std::numeric_limits<std::int64_t>::min() + 1, fine, lag, false},
      {"the latest time there is", std::numeric_limits<std::int64_t>::max(), fine, fine, lag, true},
  };
  for (const auto& c : cases) {
    const FileInfo info = info_with_times(c.modified, c.changed);
    EXPECT_EQ(timestamp_granularity_ns(info), c.granularity) << c.name;
    EXPECT_EQ(identity_is_racy(info, c.looked_at), c.racy) << c.name;
  }
}

// On a file system that keeps the times of a rewrite within one tick, every
// rewrite that kept the identity followed a look the rule called racy; and
// once the rule calls a look safe, a rewrite changes the identity.
TEST(FileIdentityTest, ARewriteThatKeepsTheIdentityFollowsARacyLook) {
  testing::RamfsDir ram;
  if (!ram.error().empty()) GTEST_SKIP() << "no ramfs to mount: " << ram.error();
  const std::string at = ram.file("f");
  int kept = 0;
  for (int trial = 0; trial < 200 && kept < 5; ++trial) {
    SCOPED_TRACE(trial);
    testing::write_file(at, "version 1");
    const std::int64_t looked_at = wall_clock::now_ns();
    Result<FileInfo> seen = stat_info(at);
    ASSERT_TRUE(seen.ok());
    ASSERT_TRUE(overwrite(at, "version 2"));
    Result<FileInfo> after = stat_info(at);
    ASSERT_TRUE(after.ok());
    if (!after->same_identity(*seen)) continue;
    ++kept;
    EXPECT_TRUE(identity_is_racy(*seen, looked_at));

    // Waited out, the same look is safe, and the next rewrite is seen.
    while (identity_is_racy(*seen, wall_clock::now_ns())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(overwrite(at, "version 3"));
    Result<FileInfo> later = stat_info(at);
    ASSERT_TRUE(later.ok());
    EXPECT_FALSE(later->same_identity(*seen));
  }
  EXPECT_GT(kept, 0) << "no rewrite kept the identity: the race was never met";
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

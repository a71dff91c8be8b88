#include "common/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace pelmora::file {

namespace {

std::int64_t ns_of(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

Result<FileInfo> info_of(int dir_fd, const char* path, int flags, int* os_error) {
  struct statx sx {};
  constexpr unsigned kWanted = STATX_BASIC_STATS;
  int rc;
  do {
    rc = ::statx(dir_fd, path, flags, kWanted, &sx);
  } while (rc != 0 && errno == EINTR);
  const int err = rc != 0 ? errno : 0;
  if (os_error) *os_error = err;
  if (err != 0) return Error::from_errno(err);
  FileInfo info;
  info.mode = sx.stx_mode;
  info.uid = sx.stx_uid;
  info.size = sx.stx_size;
  info.device = (std::uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
  info.inode = sx.stx_ino;
  info.modified_ns = ns_of(sx.stx_mtime);
  info.changed_ns = ns_of(sx.stx_ctime);
  return info;
}

constexpr std::int64_t kMilli = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// The coarsest unit that divides the time, of those file systems round to.
std::int64_t unit_of(std::int64_t ns) {
  for (std::int64_t unit : {2 * kSecond, kSecond, 10 * kMilli}) {
    if (ns % unit == 0) return unit;
  }
  return 0;
}

// File times come from the kernel's coarse clock, which lags by up to a
// tick, and more when the tick comes late (on a busy virtual machine).
std::int64_t clock_lag_ns() {
  static const std::int64_t lag = [] {
    constexpr std::int64_t kLateTick = 20 * kMilli;
    struct timespec res {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || res.tv_sec < 0) return 10 * kMilli + kLateTick;
    return static_cast<std::int64_t>(res.tv_sec) * kSecond + res.tv_nsec + kLateTick;
  }();
  return lag;
}

}  // namespace

std::int64_t timestamp_granularity_ns(const FileInfo& info) {
  return clock_lag_ns() + std::max(unit_of(info.modified_ns), unit_of(info.changed_ns));
}

bool identity_is_racy(const FileInfo& info, std::int64_t looked_at_ns) {
  // Both times count: a writer may set the modification time back, the
  // change time of the same write is then the recent one.
  const std::int64_t newest = std::max(info.modified_ns, info.changed_ns);
  std::int64_t age = 0;
  if (__builtin_sub_overflow(looked_at_ns, newest, &age)) return newest > looked_at_ns;
  return age < timestamp_granularity_ns(info);
}

Result<FileInfo> stat_info(const std::string& path, int* os_error) {
  return info_of(AT_FDCWD, path.c_str(), 0, os_error);
}

Result<FileInfo> lstat_info(const std::string& path, int* os_error) {
  return info_of(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, os_error);
}

Result<FileInfo> lstat_info_at(int dir_fd, const std::string& name, int* os_error) {
  return info_of(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, os_error);
}

Result<FileInfo> fstat_info(int fd, int* os_error) { return info_of(fd, "", AT_EMPTY_PATH, os_error); }

bool has_metadata(const std::string& path) { return stat_info(path).ok(); }

bool present(const std::string& path) { return lstat_info(path).ok(); }

bool same_file(const std::string& a, const std::string& b) {
  Result<FileInfo> sa = lstat_info(a), sb = lstat_info(b);
  return sa && sb && sa->same_file(*sb);
}

std::optional<std::uint64_t> inode_of(const std::string& path) {
  Result<FileInfo> st = lstat_info(path);
  if (!st) return std::nullopt;
  return st->inode;
}

}  // namespace pelmora::file

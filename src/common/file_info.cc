#include "common/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>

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

}  // namespace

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

// What stat tells of a file, with 64-bit sizes, inode numbers and times on
// every architecture, read with statx. On 32-bit ARM with the system's
// 32-bit time_t, the stat family fails with EOVERFLOW for any file whose
// times lie past 2038-01-19 (and so for every file written after then),
// so the programs ask only this. Also when a file's identity (which file,
// its size and times) tells a change from the content seen before.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace pelmora::file {

struct FileInfo {
  mode_t mode = 0;  // type and permission bits, as st_mode
  uid_t uid = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // with `inode`, tells one file from another
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;  // content last written (st_mtime), since the epoch
  std::int64_t changed_ns = 0;   // inode last changed (st_ctime)

  bool same_file(const FileInfo& other) const { return device == other.device && inode == other.inode; }
  // The same file with the same size and times: unchanged, unless a look
  // at it was racy (below).
  bool same_identity(const FileInfo& other) const {
    return same_file(other) && size == other.size && modified_ns == other.modified_ns &&
           changed_ns == other.changed_ns;
  }
};

// How close two changes of a file may come and still leave it the same
// times: how far the kernel's clock that dates them lags (a tick, and a
// margin for a late one), plus the unit the file system rounds them to,
// read off the times themselves (whole two seconds as FAT's, whole
// seconds, hundredths as exFAT's; a unit that only looks coarser than it
// is makes this longer, never shorter).
std::int64_t timestamp_granularity_ns(const FileInfo& info);

// Whether a look at a file begun at `looked_at_ns` (the wall clock, taken
// before the stat and the read) is racy: its times were not older than
// their granularity then, so a change right after it may have kept the
// identity. What such a look read is to be checked by content; a look once
// the times are older settles it.
bool identity_is_racy(const FileInfo& info, std::int64_t looked_at_ns);

// Errors are the system error of statx; `os_error` (when given) receives its
// errno, and 0 on success.
// As stat: a final link is followed.
Result<FileInfo> stat_info(const std::string& path, int* os_error = nullptr);
// As lstat: a final link is the link itself.
Result<FileInfo> lstat_info(const std::string& path, int* os_error = nullptr);
// As fstatat with AT_SYMLINK_NOFOLLOW: `name` relative to the directory `dir_fd`.
Result<FileInfo> lstat_info_at(int dir_fd, const std::string& name, int* os_error = nullptr);
// As fstat.
Result<FileInfo> fstat_info(int fd, int* os_error = nullptr);

// Whether stat reaches something at path (links followed).
bool has_metadata(const std::string& path);
// Whether anything, even a dangling link, is at path.
bool present(const std::string& path);
// Whether the two paths name one file (links not followed).
bool same_file(const std::string& a, const std::string& b);
// The inode number of what is at path (links not followed).
std::optional<std::uint64_t> inode_of(const std::string& path);

}  // namespace pelmora::file

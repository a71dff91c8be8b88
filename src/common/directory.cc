/*
 * Works with raw POSIX mkdir, unlink and chmod plus stat_info and lstat_info, turning each errno
 * into an Error that names the path. parent_of strips trailing slashes before taking the parent,
 * and create_parent_directories walks that parent one component at a time.
 */
#include "common/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/file_info.h"

namespace pelmora::file {

namespace fs = std::filesystem;

std::optional<fs::path> parent_of(const fs::path& target) {
  std::string s = target.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  // A bare name such as "x" gives the empty path.
  return fs::path(s).parent_path();
}

Status create_parent_directories(const fs::path& target) {
  std::optional<fs::path> parent = parent_of(target);
  // An empty parent is the working directory, which needs no creating.
  if (!parent || parent->empty()) return Status::success();
  // Not std::filesystem::create_directories: its stat fails on a directory
  // dated after 2038 on 32-bit ARM.
  // Only the missing ones are made.
  fs::path at;
  // For an absolute path the first component is "/", so the walk starts at the root.
  for (const fs::path& part : *parent) {
    at /= part;
    int err = 0;
    Result<FileInfo> st = stat_info(at.string(), &err);
    if (st && S_ISDIR(st->mode)) continue;
    if (st) {
      // The path exists but is not a directory. Other stat failures besides ENOENT keep their own
      // err.
      err = ENOTDIR;
    } else if (err == ENOENT) {
      // EEXIST: made meanwhile; what it is shows at the next part or use.
      if (::mkdir(at.c_str(), 0777) == 0 || errno == EEXIST) continue;
      err = errno;
    }
    return Error::from_errno(err).context("create parent directory " + parent->string());
  }
  return Status::success();
}

Status remove_path_if_exists(const fs::path& path, Links links) {
  Result<FileInfo> st = links == Links::kFollow ? stat_info(path.string()) : lstat_info(path.string());
  // Any stat failure counts as nothing there.
  if (!st) return Status::success();
  if (S_ISDIR(st->mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return Error::from_errno(ec.value()).context("remove directory " + path.string());
    return Status::success();
  }
  // With kSelf, ENOENT from unlink means the entry vanished after lstat, and that is ignored.
  if (::unlink(path.c_str()) != 0 && (links == Links::kFollow || errno != ENOENT)) {
    return Error::from_errno(errno).context("remove file " + path.string());
  }
  return Status::success();
}

Status set_mode(const fs::path& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Error::from_errno(errno).context("set permissions on " + path.string());
  }
  return Status::success();
}

}  // namespace pelmora::file

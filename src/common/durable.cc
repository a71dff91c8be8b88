/*
 * Wraps fsync for a file descriptor, a directory opened read-only so its entries persist, a path's
 * parent, and every directory of a tree. Each error names the path involved.
 */
#include "common/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/directory.h"
#include "common/fd.h"

namespace pelmora::file {

namespace fs = std::filesystem;

Status sync_descriptor(int fd, const fs::path& shown) {
  // fsync is retried when a signal interrupts it.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::from_errno(errno).context("sync " + shown.string());
  }
  return Status::success();
}

Status sync_directory(const fs::path& dir) {
  // An empty path, the parent of a bare name, is the working directory, opened as ".".
  const fs::path opened = dir.empty() ? fs::path(".") : dir;
  Fd fd(::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error::from_errno(errno).context("sync " + opened.string());
  return sync_descriptor(fd.get(), opened);
}

Status sync_parent(const fs::path& path) {
  std::optional<fs::path> parent = parent_of(path);
  // parent_of gives nothing only for "/" or an empty path, and then the root is synced.
  return sync_directory(parent ? *parent : fs::path("/"));
}

Status sync_tree_directories(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return Error::from_errno(ec.value()).context("sync " + root.string());
  while (it != end) {
    // symlink_status does not follow links, so only real directories are synced.
    if (it->symlink_status(ec).type() == fs::file_type::directory) {
      if (Status s = sync_directory(it->path()); !s) return s;
    }
    it.increment(ec);
    if (ec) return Error::from_errno(ec.value()).context("sync " + root.string());
  }
  // The root is synced last, after everything below it.
  return sync_directory(root);
}

}  // namespace pelmora::file

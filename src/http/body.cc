/*
 * Opens a path as a FileSource. The size is fixed at open, and the descriptor is closed by the
 * destructor when the last shared owner lets go.
 */
#include "http/body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_info.h"

namespace pelmora::http {

Result<std::shared_ptr<const FileSource>> FileSource::open(const std::string& path) {
  int fd;
  // Retried while interrupted by a signal.
  do {
    // Non-blocking: opening a FIFO must not wait for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  // Every failure after a successful open closes the descriptor before returning.
  Result<file::FileInfo> st = file::fstat_info(fd);
  if (!st) {
    ::close(fd);
    return std::move(st).error();
  }
  if (!S_ISREG(st->mode)) {
    ::close(fd);
    // A directory gives EISDIR; a FIFO, socket or device gives EINVAL.
    return Error::from_errno(S_ISDIR(st->mode) ? EISDIR : EINVAL);
  }
  return std::shared_ptr<const FileSource>(new FileSource(fd, st->size));
}

FileSource::~FileSource() { ::close(fd_); }

}  // namespace pelmora::http

#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

namespace pelmora::file {

Result<std::string> read_all(const std::string& path, ReadOptions options, int* os_error) {
  int ignored = 0;
  int& err_out = os_error ? *os_error : ignored;
  err_out = 0;
  auto fail = [&](int err) {
    err_out = err;
    return Error::from_errno(err);
  };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  if (options.regular_only) {
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    if (err) {
      ::close(fd);
      return fail(err);
    }
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (options.utf8 && !text::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace pelmora::file

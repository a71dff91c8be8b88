#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/fd.h"
#include "common/text.h"

namespace pelmora::file {

namespace {

constexpr std::size_t kChunk = 65536;

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

Error too_large(std::size_t max_bytes) { return Error("larger than " + std::to_string(max_bytes) + " bytes"); }

void wipe(std::string& text) {
  // Through a volatile pointer, so the stores are not dropped as dead.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace

Result<std::string> read_all(const std::string& path, std::size_t max_bytes, ReadOptions options, int* os_error) {
  int ignored = 0;
  int& err_out = os_error ? *os_error : ignored;
  err_out = 0;
  auto fail = [&](int err) {
    err_out = err;
    return Error::from_errno(err);
  };
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(errno);
  Fd fd(raw);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(std::string("not a regular file (") + kind_of(st.st_mode) + ")");
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large(max_bytes);

  // One byte past the limit tells a file that grew while read.
  const std::size_t cap = max_bytes + 1;
  std::string text;
  text.reserve(options.secret ? cap : std::min(cap, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t size = 0;
  for (;;) {
    if (size == text.size()) text.resize(std::min(cap, std::max(text.capacity(), size + kChunk)));
    ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      if (options.secret) wipe(text);
      return fail(err);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > max_bytes) {
      if (options.secret) wipe(text);
      return too_large(max_bytes);
    }
  }
  text.resize(size);
  if (options.utf8 && !text::is_valid_utf8(text)) {
    if (options.secret) wipe(text);
    return Error("stream did not contain valid UTF-8");
  }
  return text;
}

}  // namespace pelmora::file

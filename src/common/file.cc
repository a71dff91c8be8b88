/*
 * Reads a whole file under a byte limit and writes a whole buffer to a descriptor. read_all opens
 * without blocking, checks the open descriptor with fstat_info for a regular file within the
 * limit, then reads into a string capped one byte past the limit. With the secret option, the
 * buffer is zeroed before each failure return. write_all loops over short and interrupted writes.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/fd.h"
#include "common/file_info.h"
#include "common/text.h"

// Sizes and offsets of files are 64-bit everywhere: the build defines
// _FILE_OFFSET_BITS=64, so off_t (pread and lseek offsets, st_size) holds
// files over 2 GiB on 32-bit ARM too.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

namespace pelmora::file {

namespace {

// Minimum growth of the buffer each time it fills, still capped at the limit plus one.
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
  // err_out refers to the caller's slot or to a local, so fail can always store to it.
  int& err_out = os_error ? *os_error : ignored;
  err_out = 0;
  auto fail = [&](int err) {
    err_out = err;
    return Error::from_errno(err);
  };
  int raw;
  do {
    // Non-blocking, so opening a FIFO returns at once instead of waiting for a writer; an
    // interrupted open is retried.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(errno);
  Fd fd(raw);

  int stat_error = 0;
  Result<FileInfo> st = fstat_info(fd.get(), &stat_error);
  if (!st) return fail(stat_error);
  if (S_ISDIR(st->mode)) return fail(EISDIR);
  if (!S_ISREG(st->mode)) return Error(std::string("not a regular file (") + kind_of(st->mode) + ")");
  if (st->size > max_bytes) return too_large(max_bytes);
  if (options.opened) *options.opened = *st;

  // One byte past the limit tells a file that grew while read.
  const std::size_t cap = max_bytes + 1;
  std::string text;
  text.reserve(options.secret ? cap : std::min<std::uint64_t>(cap, st->size + 1));
  std::size_t size = 0;
  for (;;) {
    // The buffer grows only when full. Example: with limit 100 and a 10-byte file, cap is 101, and
    // the first pass resizes to min(101, 65536) = 101.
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

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    // n is not negative here, so the cast keeps the count written.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::success();
}

}  // namespace pelmora::file

/*
 * Gives libzip an archive through a callback source that reads with pread at a tracked offset. The
 * source uses either a descriptor handed in (descriptor_source) or a path opened at each
 * ZIP_SOURCE_OPEN (path_source). The size is fixed when the source is created, and STAT reports
 * only that size as stored and unencrypted, so libzip never stats the file itself. Once the source
 * exists libzip owns the FileSource state and deletes it on ZIP_SOURCE_FREE; failures are kept in
 * its zip_error_t and handed out on ZIP_SOURCE_ERROR.
 */
#include "admin/storage/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/file_info.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

struct FileSource {
  fs::path path;  // empty: `fd` was given and stays open
  file::Fd fd;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  // Holds the last failure, which libzip collects with ZIP_SOURCE_ERROR.
  zip_error_t error;

  FileSource(fs::path p, file::Fd f, std::uint64_t s) : path(std::move(p)), fd(std::move(f)), size(s) {
    zip_error_init(&error);
  }
  ~FileSource() { zip_error_fini(&error); }

  // Records the libzip code and errno, and returns the -1 that every failing command returns.
  zip_int64_t fail(int code, int err) {
    zip_error_set(&error, code, err);
    return -1;
  }

  // Each open rewinds to offset 0. A descriptor source keeps its descriptor, while a path source
  // reopens the path.
  zip_int64_t open() {
    offset = 0;
    if (path.empty()) return 0;
    // Non-blocking: a FIFO put in place of the file must not stall the open.
    fd = file::Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail(ZIP_ER_OPEN, errno);
    Result<file::FileInfo> st = file::fstat_info(fd.get());
    // Anything other than a regular file is refused, whether or not the stat succeeded.
    if (!st || !S_ISREG(st->mode)) return fail(ZIP_ER_OPEN, EINVAL);
    return 0;
  }

  // Reads stop at size, not at the file's current length: with size 100, offset 90 and len 64,
  // want is 10, and at offset 100 the read returns 0.
  zip_int64_t read(void* data, zip_uint64_t len) {
    if (offset >= size) return 0;
    const std::uint64_t want = std::min<std::uint64_t>(len, size - offset);
    while (true) {
      // pread leaves the descriptor's file position alone, and that position is shared with any
      // descriptor it was duplicated from.
      ssize_t n = ::pread(fd.get(), data, static_cast<size_t>(want), static_cast<off_t>(offset));
      if (n >= 0) {
        offset += static_cast<std::uint64_t>(n);
        return n;
      }
      // A read interrupted by a signal is retried; any other error fails it.
      if (errno != EINTR) return fail(ZIP_ER_READ, errno);
    }
  }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        return self->open();
      case ZIP_SOURCE_READ:
        return self->read(data, len);
      case ZIP_SOURCE_CLOSE:
        // Only a path source closes its descriptor; a descriptor source keeps its own until the
        // source is freed.
        if (!self->path.empty()) self->fd = file::Fd();
        return 0;
      case ZIP_SOURCE_SEEK: {
        // Works out the requested position from offset and size; an invalid target fails and sets
        // error.
        zip_int64_t to = zip_source_seek_compute_offset(self->offset, self->size, data, len, &self->error);
        if (to < 0) return -1;
        self->offset = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->offset);
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->size;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK,
                                              ZIP_SOURCE_TELL, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
      default:
        return self->fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }
};

Result<zip_source_t*> create(std::unique_ptr<FileSource> state) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&FileSource::callback, state.get(), &err);
  // On failure the state is still owned here and freed by the unique_ptr.
  if (!src) {
    Error e(zip_error_strerror(&err));
    zip_error_fini(&err);
    return e;
  }
  zip_error_fini(&err);
  (void)state.release();  // libzip frees it with the source
  return src;
}

}  // namespace

// Stats the descriptor once; the size at this moment bounds every later read.
Result<zip_source_t*> descriptor_source(file::Fd fd) {
  Result<file::FileInfo> st = file::fstat_info(fd.get());
  if (!st) return std::move(st).error();
  // On this return, and on the one above, fd goes out of scope and its descriptor is closed.
  if (!S_ISREG(st->mode)) return Error::from_errno(EINVAL);
  const std::uint64_t size = st->size;
  return create(std::make_unique<FileSource>(fs::path(), std::move(fd), size));
}

// The file at path is opened and checked only on ZIP_SOURCE_OPEN, and size comes from the caller
// unchecked against the file.
Result<zip_source_t*> path_source(fs::path path, std::uint64_t size) {
  return create(std::make_unique<FileSource>(std::move(path), file::Fd(), size));
}

}  // namespace pelmora::admin::storage

/*
 * Wraps an open regular file as a libzip source. descriptor_source records the file's size with
 * fstat and registers DescriptorSource::callback, which serves libzip's open, read, seek, tell and
 * stat commands using pread at the state's own offset. Once the source exists it owns the state,
 * which is deleted on ZIP_SOURCE_FREE.
 */
#include "admin/storage/descriptor_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/file_info.h"

namespace pelmora::admin::storage {

namespace {

struct DescriptorSource {
  file::Fd fd;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  // The last failure, handed to libzip on ZIP_SOURCE_ERROR.
  zip_error_t error;

  DescriptorSource(file::Fd f, std::uint64_t s) : fd(std::move(f)), size(s) { zip_error_init(&error); }
  ~DescriptorSource() { zip_error_fini(&error); }

  // Reads stop at the size recorded at creation, even if the file has grown since. A short pread
  // is returned as it is, and 0 marks the end.
  zip_int64_t read(void* data, zip_uint64_t len) {
    if (offset >= size) return 0;
    const std::uint64_t want = std::min<std::uint64_t>(len, size - offset);
    while (true) {
      ssize_t n = ::pread(fd.get(), data, static_cast<size_t>(want), static_cast<off_t>(offset));
      if (n >= 0) {
        offset += static_cast<std::uint64_t>(n);
        return n;
      }
      if (errno == EINTR) continue;
      zip_error_set(&error, ZIP_ER_READ, errno);
      return -1;
    }
  }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<DescriptorSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        // Each open starts again from the beginning of the file.
        self->offset = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return self->read(data, len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_SEEK: {
        // libzip resolves whence and offset against size and records any out-of-range target in
        // error.
        zip_int64_t to = zip_source_seek_compute_offset(self->offset, self->size, data, len, &self->error);
        if (to < 0) return -1;
        self->offset = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->offset);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        // An empty file is no archive ("Not a zip archive"), as for libzip's
        // own file sources.
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->size;
        st->valid = ZIP_STAT_SIZE;
        // Only the size is marked valid.
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_FREE:
        // The state is owned by the source, and nothing may use it after this command.
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK,
                                              ZIP_SOURCE_TELL, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

}  // namespace

// Non-regular files are refused with EINVAL. If the source cannot be created, the state is deleted
// here together with the moved-in fd.
Result<zip_source_t*> descriptor_source(file::Fd fd) {
  Result<file::FileInfo> st = file::fstat_info(fd.get());
  if (!st) return std::move(st).error();
  if (!S_ISREG(st->mode)) return Error::from_errno(EINVAL);
  auto* state = new DescriptorSource(std::move(fd), st->size);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&DescriptorSource::callback, state, &err);
  if (!src) {
    delete state;
    Error e(zip_error_strerror(&err));
    zip_error_fini(&err);
    return e;
  }
  zip_error_fini(&err);
  return src;
}

}  // namespace pelmora::admin::storage

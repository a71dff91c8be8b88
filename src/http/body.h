// Body: the response body type of the HTTP router. A body is either text held
// in memory or a regular file that is streamed from disk in 64 KiB chunks, so
// a large file never has to fit in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace pelmora::http {

// An open regular file, shared read-only by the responses that send it.
class FileSource {
 public:
  // Opens `path` for reading, non-blocking. Fails with the system error; a
  // directory or other non-regular file fails with EISDIR / EINVAL. The
  // size is taken at open: no more is ever sent.
  static Result<std::shared_ptr<const FileSource>> open(const std::string& path);

  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

struct Body {
  struct value_type {
    std::string text;
    // When set, the file's content is the body and `text` is ignored.
    std::shared_ptr<const FileSource> file;
  };

  static std::uint64_t size(const value_type& body) { return body.file ? body.file->size() : body.text.size(); }

  // The serializer side; defined in body_writer.h, which only the server's
  // connection code needs.
  class writer;
};

// Size of one chunk read from a file body.
inline constexpr std::size_t kFileChunkSize = 65536;

}  // namespace pelmora::http

// Reading a whole file, the one way the programs read files they are given
// (configuration, .env, project files, identity and key, admin settings and
// secrets, the front end's index page), and writing all of a buffer. The file is opened non-blocking and
// must be a regular file, checked on the open descriptor, so a FIFO or a
// device swapped in for it never stalls or floods the caller; its size is
// bounded by a limit that fits its kind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_info.h"

namespace pelmora::file {

// Limits by kind of file.
inline constexpr std::size_t kSettingsLimit = std::size_t{1} << 20;  // configuration, .env, admin JSON files
inline constexpr std::size_t kSecretLimit = std::size_t{64} << 10;   // identity document, keys, secret files
inline constexpr std::size_t kProjectLimit = std::size_t{64} << 20;  // project files, the index page

struct ReadOptions {
  // Fail with "stream did not contain valid UTF-8" unless the bytes are.
  bool utf8 = false;
  // Key material: read into one buffer sized for the limit up front, so no
  // copy is left behind by regrowth, and wiped when the read fails.
  bool secret = false;
  // When given, receives what fstat told of the file opened and read.
  FileInfo* opened = nullptr;
};

// The whole content, at most `max_bytes`. Errors (without the path, which
// callers give as context): the system error of open, fstat or read; "Is a
// directory (os error 21)"; "not a regular file (a FIFO)" and the like for
// other kinds; "larger than {max_bytes} bytes". `os_error` (when given)
// receives the errno of a failed system call and 0 otherwise.
Result<std::string> read_all(const std::string& path, std::size_t max_bytes, ReadOptions options = {},
                             int* os_error = nullptr);

// Writes every byte to the descriptor, going on after short writes and
// interruptions. Errors are the bare system error of write; callers name
// the file.
Status write_all(int fd, std::string_view bytes);

}  // namespace pelmora::file

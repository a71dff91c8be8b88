// Reading a whole file for the programs' readers (configuration, .env,
// project files, admin files). Opened non-blocking, so a FIFO without a
// writer reads as empty instead of stalling the caller.
#pragma once

#include <string>

#include "common/error.h"

namespace pelmora::file {

struct ReadOptions {
  // Refuse anything but a regular file (a directory gives EISDIR, a FIFO or
  // device EINVAL) before reading.
  bool regular_only = false;
  // Fail with "stream did not contain valid UTF-8" unless the bytes are.
  bool utf8 = false;
};

// The whole content, or the system error; `os_error` (when given) receives
// the errno of a failed system call and 0 otherwise.
Result<std::string> read_all(const std::string& path, ReadOptions options = {}, int* os_error = nullptr);

}  // namespace pelmora::file

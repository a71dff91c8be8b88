// A look at an archive's end records before the ZIP reader loads the whole
// central directory into memory: the largest entry count and directory size
// that any end record candidate claims.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.h"

namespace pelmora::admin::storage {

struct CentralDirectoryClaim {
  bool found = false;  // no end record at all: the reader will refuse it
  uint64_t entries = 0;
  uint64_t directory_bytes = 0;
};

// Scans the last 65,557 bytes for end records (and their ZIP64 records);
// taking the maximum over every candidate means the reader cannot pick one
// that claims more than was checked.
Result<CentralDirectoryClaim> inspect_central_directory(int fd);

}  // namespace pelmora::admin::storage

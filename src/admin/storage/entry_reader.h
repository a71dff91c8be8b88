// One archive entry's plain data, read piece by piece, whichever reader
// decodes it.
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"

namespace pelmora::admin::storage {

class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Up to out.size() bytes; 0 at the end, which comes only once the entry's
  // own checks (checksum, authentication code) have passed.
  virtual Result<size_t> read(std::span<unsigned char> out) = 0;
};

}  // namespace pelmora::admin::storage

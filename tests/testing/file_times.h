// Dates a file, to any 64-bit time (after 2038 on 32-bit ARM too): the
// tests of what reads file times set them through this.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora::testing {

// Sets the access and modification times of `path` (a final link itself)
// to `ns_since_epoch`; false with errno set when that fails.
bool set_file_time(const std::string& path, std::int64_t ns_since_epoch);

}  // namespace pelmora::testing

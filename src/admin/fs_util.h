// Small blocking file helpers of the admin service: whole-file reads with
// the system error kept as the cause, and OS randomness for tokens.
#pragma once

#include <string>

#include "common/error.h"

namespace pelmora::admin {

// The whole file as bytes; the system error (directories included) on failure.
Result<std::string> read_file_bytes(const std::string& path);

// The whole file as UTF-8 text; invalid UTF-8 is an error like a failed read.
Result<std::string> read_file_text(const std::string& path);

// True when the path's metadata can be read (links followed).
bool path_has_metadata(const std::string& path);

// A random version-4 UUID in its 36-character lower-case form, drawn from
// the OS random source.
Result<std::string> random_uuid_v4();

}  // namespace pelmora::admin

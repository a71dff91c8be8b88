// Small blocking file helpers of the admin service: whole-file reads with
// the system error kept as the cause.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/file.h"

namespace pelmora::admin {

// The whole file as UTF-8 text, read as file::read_all does (regular files
// only, at most `max_bytes`); invalid UTF-8 is an error like a failed read.
Result<std::string> read_file_text(const std::string& path, std::size_t max_bytes = file::kSettingsLimit);

// True when the path's metadata can be read (links followed).
bool path_has_metadata(const std::string& path);

}  // namespace pelmora::admin

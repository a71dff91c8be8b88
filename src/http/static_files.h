// Static files below a root directory: lookup that never leaves the root
// (symbolic links included), content types, and the file answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/router.h"

namespace pelmora::http {

struct StaticLookup {
  enum class Kind { kFound, kNotFound, kUnreadable };
  Kind kind = Kind::kNotFound;
  std::shared_ptr<const FileSource> file;
  std::string resolved_path;  // canonical path of the file found
};

// Looks up `relative` (a safe_relative_path, "" for the root itself) below
// `root`. A directory is answered with its "index.html" when
// `directory_index` is set, else counts as not found. Anything whose
// canonical path lies outside the canonical root counts as not found. A
// file that exists but cannot be opened is kUnreadable.
StaticLookup lookup_static(const std::string& root, const std::string& relative, bool directory_index = true);

// 200 with the file streamed and its content type.
Response file_response(const StaticLookup& found);

}  // namespace pelmora::http

// Request-path helpers: splitting a request target, percent-decoding, and
// the safe relative form of a path used to look up static files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora::http {

struct TargetParts {
  std::string_view path;   // up to the first "?" (a "#" also ends it)
  std::string_view query;  // after the "?", empty when absent
};
TargetParts split_target(std::string_view target);

// Decodes %XX escapes (nothing else; "+" stays "+"). nullopt when an escape
// is malformed. The result may hold any byte, NUL included.
std::optional<std::string> percent_decode(std::string_view text);

// Percent-decodes a request path and turns it into a relative file path:
// empty and "." segments are dropped; nullopt when the decoded path has a
// ".." segment, a backslash or a NUL, or does not decode. "" names the root.
std::optional<std::string> safe_relative_path(std::string_view encoded_path);

}  // namespace pelmora::http

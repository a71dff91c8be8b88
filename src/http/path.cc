/*
 * Request-path helpers. They split a target into path and query, decode %XX escapes, and turn a
 * decoded path into a relative file path that refuses "..", backslashes and NUL.
 */
#include "http/path.h"

namespace pelmora::http {

namespace {

// The value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TargetParts split_target(std::string_view target) {
  TargetParts parts;
  // "/a?x=1#f" gives path "/a" and query "x=1". "/a#f?x" gives an empty query, because the "#"
  // comes first.
  size_t end = target.find_first_of("?#");
  parts.path = target.substr(0, end);
  if (end != std::string_view::npos && target[end] == '?') {
    std::string_view rest = target.substr(end + 1);
    parts.query = rest.substr(0, rest.find('#'));
  }
  return parts;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Two characters must follow the "%". A trailing "%4" or "%" yields nullopt.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" becomes "/" here, so an encoded slash later splits segments just like a literal one.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> safe_relative_path(std::string_view encoded_path) {
  std::optional<std::string> decoded = percent_decode(encoded_path);
  if (!decoded) return std::nullopt;
  std::string_view path = *decoded;
  // Checked after decoding, so "%5C" and "%00" are refused as well.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  size_t pos = 0;
  // Using <= lets the segment after the last slash be handled. "/a//./b/" splits into "", "a", "",
  // ".", "b", "" and yields "a/b"; "/" yields "".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

}  // namespace pelmora::http

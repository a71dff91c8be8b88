// The ".env" reader: every entry it yields has a well-formed key and a value
// the environment can hold (no NUL, valid UTF-8); the entries written back
// as double-quoted lines read to the same entries; a malformed line stops
// the read, keeping exactly the entries before it.
#include <string>

#include "common/text.h"
#include "config/dotenv.h"
#include "fuzz/fuzz_support.h"

namespace config = pelmora::config;
namespace text = pelmora::text;

namespace {

bool well_formed_key(const std::string& k) {
  if (k.empty() || !(text::is_ascii_alpha(k[0]) || k[0] == '_')) return false;
  for (char c : k)
    if (!(text::is_ascii_alnum(c) || c == '_' || c == '.')) return false;
  return true;
}

std::string quoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A line that is neither blank nor a comment.
bool is_entry_line(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
  return !line.empty() && line.front() != '#';
}

// Where the line holding the n-th entry ends (0 for none).
size_t end_of_entry_line(std::string_view input, size_t n) {
  size_t start = 0, seen = 0, end = 0;
  while (seen < n) {
    size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (is_entry_line(line)) {
      ++seen;
      end = nl == std::string_view::npos ? input.size() : nl;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = pelmora::fuzz::as_text(data, size);
  config::DotenvParse parsed = config::parse_dotenv(input);
  std::string written;
  for (const auto& [key, value] : parsed.entries) {
    FUZZ_CHECK(well_formed_key(key));
    FUZZ_CHECK(value.find('\0') == std::string::npos);
    FUZZ_CHECK(text::is_valid_utf8(value));
    written += "export " + key + " = " + quoted(value) + "\n";
  }
  config::DotenvParse again = config::parse_dotenv(written);
  FUZZ_CHECK(again.complete);
  FUZZ_CHECK(again.entries == parsed.entries);

  if (!parsed.complete) {
    std::string_view head = input.substr(0, end_of_entry_line(input, parsed.entries.size()));
    config::DotenvParse before = config::parse_dotenv(head);
    FUZZ_CHECK(before.complete);
    FUZZ_CHECK(before.entries == parsed.entries);
  }
  return 0;
}

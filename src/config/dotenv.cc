/*
 * Parses ".env" text into key and value pairs and puts them into the process environment.
 * parse_dotenv splits the text into lines, skips blank and comment lines, and passes every other
 * line to parse_line. find_dotenv walks from a directory up toward the root. load_dotenv_file
 * applies the parsed pairs without overwriting existing variables, and load_dotenv runs the whole
 * chain from the working directory. Read and lookup failures end the load silently.
 */
#include "config/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/file.h"
#include "common/file_info.h"
#include "common/text.h"

namespace pelmora::config {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool key_start(char c) { return text::is_ascii_alpha(c) || c == '_'; }
bool key_char(char c) { return text::is_ascii_alnum(c) || c == '_' || c == '.'; }

// What may follow a closing quote: blanks, then nothing or a comment.
bool rest_ok(std::string_view rest) {
  rest = trim_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

// One non-comment line; false when malformed.
bool parse_line(std::string_view line, std::string& key, std::string& value) {
  line = trim_blanks(line);
  // "export" counts as a prefix only when a blank follows it, so "exportFOO=1" sets the key
  // exportFOO.
  if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim_blanks(line.substr(7));
  if (line.empty() || !key_start(line.front())) return false;
  size_t i = 1;
  while (i < line.size() && key_char(line[i])) ++i;
  key.assign(line.substr(0, i));
  std::string_view rest = trim_blanks(line.substr(i));
  // Blanks may surround '=', but a key not followed by '=' makes the line malformed.
  if (rest.empty() || rest.front() != '=') return false;
  rest = trim_blanks(rest.substr(1));
  value.clear();
  if (rest.empty()) return true;
  if (rest.front() == '\'') {
    // Single quotes have no escapes; the first quote after the opening one ends the value.
    size_t end = rest.find('\'', 1);
    if (end == std::string_view::npos) return false;
    value.assign(rest.substr(1, end - 1));
    return rest_ok(rest.substr(end + 1));
  }
  if (rest.front() == '"') {
    for (size_t j = 1; j < rest.size(); ++j) {
      char c = rest[j];
      if (c == '"') return rest_ok(rest.substr(j + 1));
      // A backslash as the very last byte has nothing to escape; it is kept as text and the loop
      // ends without a closing quote.
      if (c == '\\' && j + 1 < rest.size()) {
        char n = rest[++j];
        switch (n) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case '"': value += '"'; break;
          case '\\': value += '\\'; break;
          default:
            // An unknown escape keeps both characters, so \x gives a backslash and an x.
            value += '\\';
            value += n;
        }
        continue;
      }
      value += c;
    }
    return false;  // no closing quote
  }
  size_t hash = std::string_view::npos;
  for (size_t j = 0; j < rest.size(); ++j)
    if (rest[j] == '#' && j > 0 && is_blank(rest[j - 1])) {
      hash = j;
      break;
    }
  // When there is no comment, hash is npos and substr keeps the whole rest.
  value.assign(trim_blanks(rest.substr(0, hash)));
  return true;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  auto text = file::read_all(file.string(), file::kSettingsLimit);
  // Every read error is treated the same way: the file loads nothing.
  if (!text.ok()) return std::nullopt;
  return std::move(text.value());
}

}  // namespace

DotenvParse parse_dotenv(std::string_view text_in) {
  DotenvParse out;
  size_t start = 0;
  // Using <= lets the loop see the empty piece after a final newline; that piece is blank and
  // skipped.
  while (start <= text_in.size()) {
    size_t nl = text_in.find('\n', start);
    std::string_view line = text_in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = trim_blanks(line);
    if (!t.empty() && t.front() != '#') {
      std::string key, value;
      // NUL cannot live in the environment; invalid UTF-8 is not text.
      if (line.find('\0') != std::string_view::npos || !text::is_valid_utf8(line) || !parse_line(line, key, value)) {
        // Entries parsed before the bad line are returned with it. load_dotenv_file ignores
        // complete, so they are still applied.
        out.complete = false;
        return out;
      }
      out.entries.emplace_back(std::move(key), std::move(value));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::filesystem::path dir = start;
  while (true) {
    std::filesystem::path candidate = dir / ".env";
    Result<file::FileInfo> st = file::stat_info(candidate.string());
    // A failed stat, or a ".env" that is not a regular file such as a directory, sends the search
    // to the parent.
    if (st && S_ISREG(st->mode)) return candidate;
    // The search stops at a path with no relative part, such as "/", or at an empty parent.
    if (!dir.has_relative_path()) return std::nullopt;  // reached the root
    dir = dir.parent_path();
  }
}

void load_dotenv_file(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return;
  // overwrite = 0 keeps variables that are already set. When a key repeats within the file, its
  // first value wins.
  for (const auto& [key, value] : parse_dotenv(*text).entries) ::setenv(key.c_str(), value.c_str(), 0);
}

void load_dotenv() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return;
  if (auto file = find_dotenv(cwd)) load_dotenv_file(*file);
}

}  // namespace pelmora::config

// Our ".env" loader: KEY=VALUE lines put into the process environment
// without ever replacing a variable that is already set.
//
// Syntax: blank lines and "#" comment lines are skipped; an optional
// "export " prefix; KEY is [A-Za-z_][A-Za-z0-9_.]*; the value is bare
// (trimmed, " #" starts a comment), 'single-quoted' (literal) or
// "double-quoted" (\n \r \t \" \\ escapes). A malformed line ends the load
// there; the lines before it stay applied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::config {

struct DotenvParse {
  std::vector<std::pair<std::string, std::string>> entries;  // in file order
  bool complete = true;  // false when a malformed line stopped the parse
};

DotenvParse parse_dotenv(std::string_view text);

// The first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Loads one file; unreadable files load nothing.
void load_dotenv_file(const std::filesystem::path& file);

// Finds ".env" from the working directory upwards and loads it; every
// failure is ignored.
void load_dotenv();

}  // namespace pelmora::config

// The configuration reader: locates the gateway configuration file, reads it
// strictly, and builds the effective AppConfig from defaults, the file and
// the "PELMORA_" environment overrides (the ".env" file loaded first).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/app.h"
#include "config/root.h"

namespace pelmora::config {

// The located configuration file; `exists` is false only for the fallback
// candidate when no candidate could be examined.
struct ResolvedConfigPath {
  std::string path;
  bool exists = false;
};

// Candidates tried in order when neither an explicit path nor
// PELMORA_CONFIG_FILE is given (relative ones against the working directory).
inline constexpr std::string_view kConfigCandidates[] = {"/etc/pelmora/config.json", "config/pelmora.conf.json",
                                                         "config/default.json"};

Result<ResolvedConfigPath> resolve_explicit_runtime_config_path(const std::string& path);
Result<ResolvedConfigPath> resolve_runtime_config_path(const std::optional<std::string>& explicit_path);
// The candidate step alone: the first examinable one, else the first, absent.
ResolvedConfigPath resolve_from_candidates(std::span<const std::string_view> candidates);

// Reads and validates the located file; none when it does not exist.
Result<std::optional<RootConfig>> load_root_config_from_resolved(const ResolvedConfigPath& resolved);

// Validates the text of a configuration file; `path` only names it in errors.
Result<RootConfig> parse_root_config_text(std::string_view text, const std::string& path);

// Lays the file's values over the configuration (brain answers rebuilt).
void apply_root_config(AppConfig& cfg, RootConfig&& root);

// Environment overrides; malformed or empty values change nothing.
void apply_env_overrides(AppConfig& cfg);
void apply_bool_env(bool& field, const char* var);
void apply_u64_env(uint64_t& field, const char* var);
void apply_string_env(std::string& field, const char* var, bool lower_case);

// Comma-separated path list, trimmed, empty pieces dropped, sorted and
// de-duplicated; no piece left gives the fallback when one is given.
std::vector<std::string> parse_ws_paths(std::string_view text, std::optional<std::vector<std::string>> fallback);

// ".env", defaults, file, environment. With an explicit path that file must exist.
Result<AppConfig> load_from_path(const std::optional<std::string>& explicit_path);

// The whole file as text: "read config file {path}" on a system error or invalid UTF-8.
Result<std::string> read_config_text(const std::string& path);

}  // namespace pelmora::config

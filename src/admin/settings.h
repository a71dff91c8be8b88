// The three layers of pelmora-admin's settings: the command line with its
// environment fallbacks (AdminArgs), the admin configuration file
// (AdminFileConfig) and the built-in values, and the effective record
// AdminConfig that they produce. AdminConfig never changes after start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace pelmora::admin {

inline constexpr const char* kDefaultAdminConfigFile = "/etc/pelmora/admin-config.json";

struct AdminArgs {
  std::string config_file = kDefaultAdminConfigFile;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::optional<std::string> admin_secret;
  std::optional<std::string> admin_secret_file;
  std::optional<std::string> project_dir;
  std::optional<std::string> config_path;
  std::optional<std::string> static_dir;
  std::optional<std::string> restart_cmd;
  bool allow_plaintext_public_bind = false;
  bool allow_insecure_no_auth = false;
  bool allow_public_no_auth = false;
  // The two secret values came from their environment variables rather
  // than from the options themselves.
  bool admin_secret_from_env = false;
  bool admin_secret_file_from_env = false;
};

struct AdminFileConfig {
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::optional<std::string> admin_secret;
  std::optional<std::string> admin_secret_file;
  std::optional<bool> allow_plaintext_public_bind;
  std::optional<bool> allow_insecure_no_auth;
  std::optional<bool> allow_public_no_auth;
  std::optional<std::string> project_dir;
  std::optional<std::string> config_path;
  std::optional<std::string> static_dir;
  std::optional<std::string> restart_cmd;
  std::optional<std::string> restart_program;
  std::optional<std::vector<std::string>> restart_args;
  std::optional<std::string> mqtt_host;
  std::optional<uint16_t> mqtt_port;

  // Reads the file's text: unknown or repeated keys and wrong types are
  // refused; null counts as absent. The error is the reader's message.
  static Result<AdminFileConfig> from_text(std::string_view text);
};

// A program with separate arguments, always run without a shell.
struct RestartCommand {
  std::string program;
  std::vector<std::string> args;

  // Program and arguments joined by single blanks, unquoted.
  std::string display() const;
};

struct AdminConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 9090;
  std::string project_dir = "/opt/Project";
  std::string config_path = "/etc/pelmora/config.json";
  std::string static_dir = "web-settings/dist";
  std::string config_file = kDefaultAdminConfigFile;
  std::string mqtt_host = "127.0.0.1";
  uint16_t mqtt_port = 1883;
  std::optional<std::string> admin_secret_hash;
  // Where the secret in force comes from when the admin configuration file
  // cannot change it (a command-line option, its variable, or the file one
  // of those names); absent when the file decides.
  std::optional<std::string> admin_secret_pinned_by;
  std::optional<RestartCommand> restart_command;
  std::optional<std::string> restart_command_display;
  bool allow_plaintext_public_bind = false;
  bool allow_insecure_no_auth = false;
  bool allow_public_no_auth = false;
};

// None when the path's metadata cannot be read; "read admin config {path}"
// or "parse admin config {path}" around the cause otherwise.
Result<std::optional<AdminFileConfig>> load_admin_config_from_file(const std::string& path);

AdminConfig default_admin_config(const std::string& config_file);
void apply_file_config(AdminConfig& cfg, const std::optional<AdminFileConfig>& file);
void apply_cli_overrides(AdminConfig& cfg, const AdminArgs& args);

}  // namespace pelmora::admin

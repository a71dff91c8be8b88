/*
 * Turns the admin configuration file's JSON into an AdminFileConfig and builds the effective
 * AdminConfig in layers. default_admin_config gives the built-in values, apply_file_config copies
 * whatever the file set over them, and apply_cli_overrides copies whatever the command line set
 * over the result. Whichever layer is applied last wins for any field it sets.
 */
#include "admin/settings.h"

#include "common/file.h"
#include "common/file_info.h"
#include "common/json.h"
#include "common/try.h"

namespace pelmora::admin {

// With no arguments the result is just the program.
std::string RestartCommand::display() const {
  std::string out = program;
  for (const auto& a : args) {
    out.push_back(' ');
    out += a;
  }
  return out;
}

Result<AdminFileConfig> AdminFileConfig::from_text(std::string_view text) {
  // A key written twice is refused here, before any field is read.
  auto parsed = json::parse(text, {.reject_duplicate_keys = true});
  if (!parsed.ok()) return std::move(parsed).error();
  const json::Json& v = *parsed;
  auto opened = json::ObjectReader::open(v, "struct AdminFileConfig");
  if (!opened.ok()) return std::move(opened).error();
  json::ObjectReader& r = *opened;
  AdminFileConfig c;
  PELMORA_TRY_READ(c.host, r.string("host"));
  // 65535 is the largest value a uint16_t can hold, which matches the type of the port fields.
  PELMORA_TRY_READ(c.port, r.unsigned_int("port", 65535));
  PELMORA_TRY_READ(c.admin_secret, r.string("admin_secret"));
  PELMORA_TRY_READ(c.admin_secret_file, r.string("admin_secret_file"));
  PELMORA_TRY_READ(c.allow_plaintext_public_bind, r.boolean("allow_plaintext_public_bind"));
  PELMORA_TRY_READ(c.allow_insecure_no_auth, r.boolean("allow_insecure_no_auth"));
  PELMORA_TRY_READ(c.allow_public_no_auth, r.boolean("allow_public_no_auth"));
  PELMORA_TRY_READ(c.project_dir, r.string("project_dir"));
  PELMORA_TRY_READ(c.config_path, r.string("config_path"));
  PELMORA_TRY_READ(c.static_dir, r.string("static_dir"));
  PELMORA_TRY_READ(c.restart_cmd, r.string("restart_cmd"));
  PELMORA_TRY_READ(c.restart_program, r.string("restart_program"));
  // This is read by hand because it is a list. A missing key or a null leaves the field absent. A
  // non-array value, or any element that is not a string, ends the parse with that element's kind
  // named in the error.
  if (const json::Json* args = r.raw("restart_args"); args && !args->is_null()) {
    if (!args->is_array()) return Error("invalid type: " + std::string(json::kind_name(*args)) + ", expected a sequence for key `restart_args`");
    std::vector<std::string> list;
    for (const auto& a : *args) {
      if (!a.is_string()) return Error("invalid type: " + std::string(json::kind_name(a)) + ", expected a string in `restart_args`");
      list.push_back(a.get<std::string>());
    }
    c.restart_args = std::move(list);
  }
  PELMORA_TRY_READ(c.mqtt_host, r.string("mqtt_host"));
  PELMORA_TRY_READ(c.mqtt_port, r.unsigned_int("mqtt_port", 65535));
  // Runs only after every key has been read, and its error ends the parse.
  if (auto st = r.finish(); !st.ok()) return std::move(st).error();
  return c;
}

Result<std::optional<AdminFileConfig>> load_admin_config_from_file(const std::string& path) {
  // A path whose metadata cannot be read, such as a file that does not exist, counts as "no file"
  // and is not an error.
  if (!file::has_metadata(path)) return std::optional<AdminFileConfig>();
  // The read is capped at kSettingsLimit and must be valid UTF-8.
  auto text = file::read_all(path, file::kSettingsLimit, {.utf8 = true});
  if (!text.ok()) return std::move(text).error().context("read admin config " + path);
  auto cfg = AdminFileConfig::from_text(*text);
  if (!cfg.ok()) return std::move(cfg).error().context("parse admin config " + path);
  return std::optional<AdminFileConfig>(std::move(cfg).value());
}

AdminConfig default_admin_config(const std::string& config_file) {
  AdminConfig cfg;
  cfg.config_file = config_file;
  return cfg;
}

void apply_file_config(AdminConfig& cfg, const std::optional<AdminFileConfig>& file) {
  // With no file, cfg keeps its built-in values.
  if (!file) return;
  const AdminFileConfig& f = *file;
  // Only these fields are copied. The file's secret and restart fields are not touched here.
  if (f.host) cfg.host = *f.host;
  if (f.port) cfg.port = *f.port;
  if (f.project_dir) cfg.project_dir = *f.project_dir;
  if (f.config_path) cfg.config_path = *f.config_path;
  if (f.static_dir) cfg.static_dir = *f.static_dir;
  if (f.mqtt_host) cfg.mqtt_host = *f.mqtt_host;
  if (f.mqtt_port) cfg.mqtt_port = *f.mqtt_port;
  if (f.allow_plaintext_public_bind) cfg.allow_plaintext_public_bind = *f.allow_plaintext_public_bind;
  if (f.allow_insecure_no_auth) cfg.allow_insecure_no_auth = *f.allow_insecure_no_auth;
  if (f.allow_public_no_auth) cfg.allow_public_no_auth = *f.allow_public_no_auth;
}

void apply_cli_overrides(AdminConfig& cfg, const AdminArgs& args) {
  if (args.host) cfg.host = *args.host;
  if (args.port) cfg.port = *args.port;
  if (args.project_dir) cfg.project_dir = *args.project_dir;
  if (args.config_path) cfg.config_path = *args.config_path;
  if (args.static_dir) cfg.static_dir = *args.static_dir;
  // These flags can only switch an option on. An absent flag never turns off a true value that
  // came from the file.
  if (args.allow_plaintext_public_bind) cfg.allow_plaintext_public_bind = true;
  if (args.allow_insecure_no_auth) cfg.allow_insecure_no_auth = true;
  if (args.allow_public_no_auth) cfg.allow_public_no_auth = true;
}

}  // namespace pelmora::admin

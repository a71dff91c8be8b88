// pelmora-admin's configuration file reader: an accepted file, written back
// as compact JSON, reads to the same settings; the settings apply over the
// built-in values; a restart command taken from it has a program, and no
// word of it holds a NUL (the words become C strings for the spawn).
#include <string>

#include "admin/bootstrap/bootstrap.h"
#include "admin/settings.h"
#include "common/json.h"
#include "fuzz/fuzz_support.h"

namespace admin = pelmora::admin;
namespace json = pelmora::json;

namespace {

template <class T>
json::Json opt(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json();
}

json::Json as_json(const admin::AdminFileConfig& c) {
  return json::Json::array({opt(c.host), opt(c.port), opt(c.admin_secret), opt(c.admin_secret_file),
                            opt(c.allow_plaintext_public_bind), opt(c.allow_insecure_no_auth),
                            opt(c.allow_public_no_auth), opt(c.project_dir), opt(c.config_path), opt(c.static_dir),
                            opt(c.restart_cmd), opt(c.restart_program), opt(c.restart_args), opt(c.mqtt_host),
                            opt(c.mqtt_port)});
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = pelmora::fuzz::as_text(data, size);
  auto file = admin::AdminFileConfig::from_text(text);
  if (!file.ok()) return 0;

  auto doc = json::parse(text);
  FUZZ_CHECK(doc.ok());
  auto again = admin::AdminFileConfig::from_text(json::dump(*doc));
  FUZZ_CHECK(again.ok() && json::strict_equal(as_json(*file), as_json(*again)));

  admin::AdminConfig cfg = admin::default_admin_config("/fuzz/admin-config.json");
  admin::apply_file_config(cfg, *file);
  if (file->port) FUZZ_CHECK(cfg.port == *file->port);

  auto restart = admin::resolve_restart_command(*file, admin::AdminArgs{});
  if (restart.ok() && *restart) {
    const admin::RestartCommand& cmd = (*restart)->second;
    FUZZ_CHECK(!cmd.program.empty() && !has_nul(cmd.program));
    for (const auto& a : cmd.args) FUZZ_CHECK(!has_nul(a));
    FUZZ_CHECK((*restart)->first == cmd.display());
  }
  return 0;
}

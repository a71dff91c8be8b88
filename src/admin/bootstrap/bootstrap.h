// Start-up of pelmora-admin's state: the settings layered, the gateway's
// configuration file located and loaded (it must be the file the gateway
// reads), the admin secret held only as a bcrypt hash, the restart command
// resolved to a program with arguments, and the security posture enforced.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "admin/settings.h"
#include "admin/app_state.h"
#include "common/error.h"

namespace pelmora::admin {

struct ResolvedSecret {
  std::string secret;
  bool from_file_key = false;  // the admin configuration file's "admin_secret"
  std::optional<std::string> read_from;  // the secret file it was read from
};

// The whole start-up sequence; any error ends start-up.
Result<AppState> build_state(const AdminArgs& args, std::shared_ptr<BlockingPools> pools);

// Locates the gateway configuration file like the gateway does, checks the
// configured paths against it, stores it in cfg and loads it once.
Status apply_runtime_config(AdminConfig& cfg, const std::optional<AdminFileConfig>& file, const AdminArgs& args);

// Paths compared component by component (repeated and trailing separators
// and inner "." do not count; a leading "./" does).
bool same_config_path(std::string_view a, std::string_view b);

// Where a secret the command line or environment gave comes from, as the
// admin secret change tells it.
std::string describe_secret_origin(const AdminArgs& args, const ResolvedSecret& secret);

Result<std::optional<ResolvedSecret>> resolve_secret(const std::optional<std::string>& value,
                                                     const std::optional<std::string>& file, bool from_file_key);

// The hash to keep: bcrypt hashes pass unchanged, anything else is hashed
// (and written back when it came from the file's "admin_secret" key).
Result<std::optional<std::string>> prepare_admin_secret(const std::optional<ResolvedSecret>& secret,
                                                        const std::string& admin_config_file);

Result<std::optional<std::pair<std::string, RestartCommand>>> resolve_restart_command(
    const std::optional<AdminFileConfig>& file, const AdminArgs& args);

// Split at white space; shell metacharacters are refused.
Result<RestartCommand> parse_legacy_restart_command(std::string_view text);

bool is_loopback_host(std::string_view host);
Status validate_security_posture(const AdminConfig& cfg);

}  // namespace pelmora::admin

// Start-up of pelmora-admin's state: the settings layered, the gateway's
// configuration file located and loaded (it must be the file the gateway
// reads), the admin secret held only as a bcrypt hash, the restart command
// resolved to a program with arguments, and the security posture enforced.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "admin/app_state.h"
#include "admin/settings.h"
#include "common/error.h"

namespace pelmora::admin {

// The whole start-up sequence, for the I/O thread's executor; any error ends
// start-up.
Result<AppState> build_state(const AdminArgs& args, std::shared_ptr<BlockingPools> pools,
                             const boost::asio::any_io_executor& executor);

// Paths compared component by component (repeated and trailing separators
// and inner "." do not count; a leading "./" does).
bool same_config_path(std::string_view a, std::string_view b);

Result<std::optional<std::pair<std::string, RestartCommand>>> resolve_restart_command(
    const std::optional<AdminFileConfig>& file, const AdminArgs& args);

// Split at white space; shell metacharacters are refused.
Result<RestartCommand> parse_legacy_restart_command(std::string_view text);

bool is_loopback_host(std::string_view host);
Status validate_security_posture(const AdminConfig& cfg);

}  // namespace pelmora::admin

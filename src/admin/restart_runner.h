// Runs the restart command: the program with its arguments, no shell,
// stdin from /dev/null, inherited stdout/stderr and working directory, the
// environment without the admin secret and archive password variables;
// waited for at most the limit, then killed and reaped.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "admin/app_error.h"
#include "admin/blocking_pool.h"
#include "admin/settings.h"

namespace pelmora::admin {

inline constexpr std::chrono::milliseconds kRestartTimeout{std::chrono::seconds(30)};

// A copy of the command, 409 when none is configured, 400 for a blank program.
std::variant<RestartCommand, AppError> require_configured_restart(const std::optional<RestartCommand>& cmd,
                                                                  std::string_view operation);

// Blocks until the command has ended, or for the limit and the reaping of
// the killed child. Nothing on success.
std::optional<AppError> run_restart_command(const RestartCommand& cmd, std::chrono::milliseconds limit);

// run_restart_command on the blocking pool; nothing at once without a
// command. Coroutine: pass named values.
boost::asio::awaitable<std::optional<AppError>> run_configured_restart(BlockingPools& pools,
                                                                       std::optional<RestartCommand> cmd,
                                                                       std::chrono::milliseconds limit);

}  // namespace pelmora::admin

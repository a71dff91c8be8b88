// Runs the restart command: the program with its arguments, no shell,
// stdin from /dev/null, inherited stdout/stderr and working directory, the
// environment without the admin secret and archive password variables;
// awaited for at most the limit, then killed and reaped.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "admin/app_error.h"
#include "admin/settings.h"

namespace pelmora::admin {

inline constexpr std::chrono::milliseconds kRestartTimeout{std::chrono::seconds(30)};

// A copy of the command, 409 when none is configured, 400 for a blank program.
std::variant<RestartCommand, AppError> require_configured_restart(const std::optional<RestartCommand>& cmd,
                                                                  std::string_view operation);

// Coroutines: pass named values. Nothing on success.
boost::asio::awaitable<std::optional<AppError>> run_restart_command_with_timeout(RestartCommand cmd,
                                                                                 std::chrono::milliseconds limit);
boost::asio::awaitable<std::optional<AppError>> run_configured_restart(std::optional<RestartCommand> cmd,
                                                                       std::chrono::milliseconds limit);

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status);

}  // namespace pelmora::admin

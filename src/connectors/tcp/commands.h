// The command router of a controller connection and the protocol's own
// commands. Every handler writes its reply lines through the connection's
// reply queue and returns the error of a line that could not be queued
// (which ends the connection); a ui.command never answers and never fails.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/json.h"
#include "connectors/tcp/connection_context.h"

namespace pelmora::connectors::tcp {

// Routes one parsed line by its string "type" ("hello", "subscribe",
// "unsubscribe", "subscriptions", "get_states", "reset_states", byte for
// byte); everything else is a ui.command. `more_input`: further lines are
// already read.
boost::asio::awaitable<Status> dispatch_message(ConnectionContext& ctx, std::string_view text, json::Json message,
                                                bool more_input);

boost::asio::awaitable<Status> handle_hello(ConnectionContext& ctx, const json::Json& message);
boost::asio::awaitable<Status> handle_subscribe(ConnectionContext& ctx, const json::Json& message);
boost::asio::awaitable<Status> handle_unsubscribe(ConnectionContext& ctx, const json::Json& message);
boost::asio::awaitable<Status> handle_subscriptions(ConnectionContext& ctx, const json::Json& message);
boost::asio::awaitable<Status> handle_get_states(ConnectionContext& ctx, const json::Json& message);
boost::asio::awaitable<Status> handle_reset_states(ConnectionContext& ctx, const json::Json& message);

// Any other line: a batch of changes for one handset's panels, applied
// under the engine lock and sent to the panel queue; never answered.
// `more_input`: further lines are already read.
boost::asio::awaitable<void> handle_ui_command(const TcpConnector& connector, std::string_view text,
                                               json::Json message, bool more_input);

}  // namespace pelmora::connectors::tcp

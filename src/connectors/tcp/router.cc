/*
 * Routes one parsed line by its string "type" to the matching command handler, passing the
 * connection context. A missing or non-string type, or any other value, goes to the ui.command
 * handler with the raw text.
 */
#include "connectors/tcp/commands.h"

#include <utility>

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;

asio::awaitable<Status> dispatch_message(ConnectionContext& ctx, std::string_view text, json::Json message,
                                         bool more_input) {
  std::string_view type;
  if (const std::string* t = json::text_member(message, "type")) type = *t;
  if (type == "hello") co_return co_await handle_hello(ctx, message);
  if (type == "subscribe") co_return co_await handle_subscribe(ctx, message);
  if (type == "unsubscribe") co_return co_await handle_unsubscribe(ctx, message);
  if (type == "subscriptions") co_return co_await handle_subscriptions(ctx, message);
  if (type == "get_states") co_return co_await handle_get_states(ctx, message);
  if (type == "reset_states") co_return co_await handle_reset_states(ctx, message);
  // The line counts as handled whatever the ui.command handler does; this path sends no reply.
  co_await handle_ui_command(ctx.connector, text, std::move(message), more_input);
  co_return Status::success();
}

}  // namespace pelmora::connectors::tcp

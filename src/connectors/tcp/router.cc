#include <string>

#include "connectors/tcp/commands.h"
#include "connectors/tcp/ui_command.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;

std::string resolve_handset_id(const TcpConnector& connector, std::string_view text) {
  if (const auto* id = handset::find_in(connector.handsets->handset_ids_by_name, text)) return *id;
  return std::string(text);
}

asio::awaitable<Status> dispatch_message(ConnectionContext& ctx, std::string_view text, const json::Json& message) {
  std::string_view type;
  if (message.is_object()) {
    auto it = message.find("type");
    if (it != message.end() && it->is_string()) type = it->get_ref<const std::string&>();
  }
  if (type == "hello") co_return co_await handle_hello(ctx, message);
  if (type == "subscribe") co_return co_await handle_subscribe(ctx, message);
  if (type == "unsubscribe") co_return co_await handle_unsubscribe(ctx, message);
  if (type == "subscriptions") co_return co_await handle_subscriptions(ctx, message);
  if (type == "get_states") co_return co_await handle_get_states(ctx, message);
  if (type == "reset_states") co_return co_await handle_reset_states(ctx, message);
  co_await handle_ui_command(ctx.connector, text, message);
  co_return Status();
}

}  // namespace pelmora::connectors::tcp

#include <string>
#include <utility>

#include "common/text.h"
#include "connectors/command/command.h"
#include "connectors/command/handset_id.h"
#include "connectors/tcp/commands.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

namespace {

constexpr command::CommandLog kCommandLog{
    .source = "tcp",
    .target = "pelmora_server::connectors::tcp",
    .navigation_out = "tcp navigation out",
    .panel_out = "tcp panel out",
};

}  // namespace

boost::asio::awaitable<void> handle_ui_command(const TcpConnector& connector, std::string_view text,
                                               json::Json message, bool more_input) {
  PLOG_DEBUG(kCommandLog.target, "tcp ui.command inbound", logging::field("incoming", text::escape_control(text)));
  const std::string* ui = json::text_member(message, "UI");
  if (!ui) co_return;
  std::string handset_id = command::handset_id_from_name(*connector.handsets, *ui);
  command::CollectedCommand cmd = command::collect_command_items(std::move(message));
  // With an action type but no items the lock is still taken (and nothing sent).
  if (cmd.items.empty() && cmd.action_type.empty()) co_return;
  co_await command::run_command(*connector.event_handler, *connector.handsets, *connector.event_bus,
                                std::move(handset_id), std::move(cmd), kCommandLog, more_input);
}

}  // namespace pelmora::connectors::tcp

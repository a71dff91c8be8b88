/*
 * Handles one ui.command line: the handset is found from the message's string UI member, and the
 * collected items and action type go to the core with the tcp command log settings.
 */
#include <string>
#include <utility>

#include "common/text.h"
#include "connectors/command/handset_id.h"
#include "connectors/tcp/log_target.h"
#include "connectors/tcp/session.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

namespace {

constexpr event::CommandLog kCommandLog{
    .source = "tcp",
    .target = kLogTarget,
    .navigation_out = "tcp navigation out",
    .panel_out = "tcp panel out",
};

}  // namespace

void Session::ui_command(std::string_view text, Json message) {
  PLOG_DEBUG(kLogTarget, "tcp ui.command inbound", logging::field("incoming", text::escape_control(text)));
  const std::string* ui = json::text_member(message, "UI");
  // A line without a string UI member is ignored without a reply, as is a command with neither
  // items nor an action type.
  if (!ui) return;
  std::string handset_id = command::handset_id_from_name(connector_.core->model(), *ui);
  event::CollectedCommand cmd = event::collect_command_items(std::move(message));
  if (cmd.items.empty() && cmd.action_type.empty()) return;
  connector_.core->apply_command(handset_id, std::move(cmd), kCommandLog);
}

}  // namespace pelmora::connectors::tcp

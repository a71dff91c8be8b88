/*
 * Turns an inbound publish into a command document, decides whether that command goes ahead and
 * for which handset, and hands it to the core engine. decode_inbound_command parses the payload
 * and, on a per-handset topic, fills in "UI" from the topic. plan_command checks that the command
 * asks for something and resolves the handset. process_inbound_command logs the command, plans it
 * and applies it.
 */
#include "connectors/mqtt/inbound.h"

#include <utility>

#include "connectors/command/handset_id.h"
#include "connectors/mqtt/connector.h"
#include "connectors/mqtt/topics.h"
#include "logging/log.h"

namespace pelmora::connectors::mqtt {

using json::Json;

Result<Json> decode_inbound_command(std::string_view topic, std::string_view payload, std::string_view prefix) {
  // Duplicate keys are accepted; a parse failure names the topic in its context.
  auto parsed = json::parse(payload, {.reject_duplicate_keys = false});
  if (!parsed.ok()) {
    return std::move(parsed).error().context("parse inbound mqtt payload for topic " + std::string(topic));
  }
  Json value = std::move(parsed).value();
  auto name = extract_ui_name_from_topic(topic, prefix);
  // Without a name from the topic (the general "{prefix}/cmd" topic), the payload passes as it is,
  // whatever its JSON type.
  if (!name) return value;
  if (!value.is_object()) return Error("mqtt inbound command must be a json object");
  // A text "UI" in the payload wins over the topic; with topic "p/ui/kitchen/cmd", {"UI":3}
  // becomes {"UI":"kitchen"}.
  if (!value.contains("UI") || !value["UI"].is_string()) value["UI"] = std::move(*name);
  return value;
}

std::optional<CommandPlan> plan_command(Json command, const handset::HandsetManager& handsets) {
  const Json* ui = json::member(command, "UI");
  if (!ui) return std::nullopt;
  const Json* actions = json::member(command, "actions");
  const Json* object = json::member(command, "object");
  // has_items and text are read before `command` is moved into collect_command_items, because
  // these pointers refer into it.
  const bool has_items = (actions && actions->is_array() && !actions->empty()) || (object && object->is_object());
  const std::string* text = ui->is_string() ? ui->get_ptr<const std::string*>() : nullptr;
  // A "UI" that is not text resolves from an empty view.
  std::string handset_id = command::handset_id_from_id_or_name(handsets, text ? *text : std::string_view());
  event::CollectedCommand collected = event::collect_command_items(std::move(command));
  if (!has_items && collected.action_type.empty()) return std::nullopt;
  return CommandPlan{std::move(handset_id), std::move(collected)};
}

void MqttConnector::process_inbound_command(Json command) const {
  PLOG_DEBUG(kCommandLog.target, "mqtt ui.command inbound", logging::field("incoming", json::dump(command)));
  auto plan = plan_command(std::move(command), core->model());
  // An action type without items changes nothing.
  if (!plan || plan->command.items.empty()) return;
  core->apply_command(plan->handset_id, std::move(plan->command), kCommandLog);
}

}  // namespace pelmora::connectors::mqtt

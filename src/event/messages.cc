/*
 * Builds panel messages as JSON trees (delta_message, navigation_message) and, for delta messages,
 * as text written command by command by DeltaText. panel_message_text picks the path from the
 * message's variant: a PanelDelta streams its commands through DeltaText, a document is dumped.
 * Both paths emit keys in ascending order, so their bytes agree.
 */
#include "event/messages.h"

namespace pelmora::event {

json::Json delta_message(std::string_view handset_id, std::vector<state::Feedback> commands) {
  json::Json::array_t values;
  values.reserve(commands.size());
  // std::move(c).to_json() selects the rvalue overload, which moves the command's strings into the
  // tree instead of copying them.
  for (state::Feedback& c : commands) values.push_back(std::move(c).to_json());
  json::Json msg(json::Json::value_t::object);
  auto& obj = msg.get_ref<json::Json::object_t&>();
  // Keys are inserted in ascending order with an end hint, so each emplace lands at the end
  // without a search.
  obj.emplace_hint(obj.end(), "deltas", std::move(values));
  obj.emplace_hint(obj.end(), "handset_id", handset_id);
  obj.emplace_hint(obj.end(), "type", kDeltaMessageType);
  return msg;
}

// Every add after the first is preceded by a comma; the opening bracket is already in text_ from
// its initializer.
void DeltaText::separate() {
  if (!first_) text_ += ',';
  first_ = false;
}

void DeltaText::add(const state::Feedback& command) {
  separate();
  command.write(text_);
}

void DeltaText::add(const json::Json& command) {
  separate();
  json::write(text_, command);
}

// finish moves text_ out, so the object is spent afterwards; with no adds the result holds an
// empty deltas array.
std::string DeltaText::finish(std::string_view handset_id) && {
  text_ += R"(],"handset_id":)";
  json::write_string(text_, handset_id);
  text_ += R"(,"type":)";
  json::write_string(text_, kDeltaMessageType);
  text_ += '}';
  return std::move(text_);
}

json::Json navigation_message(std::string_view handset_id, std::string_view page_id) {
  json::Json action(json::Json::value_t::object);
  auto& a = action.get_ref<json::Json::object_t&>();
  a.emplace_hint(a.end(), "nav_type", "specific_page");
  a.emplace_hint(a.end(), "page_id", page_id);
  a.emplace_hint(a.end(), "type", "navigation");
  json::Json msg(json::Json::value_t::object);
  auto& obj = msg.get_ref<json::Json::object_t&>();
  obj.emplace_hint(obj.end(), "handset_id", handset_id);
  obj.emplace_hint(obj.end(), "navigation_action", std::move(action));
  obj.emplace_hint(obj.end(), "type", kNavigationMessageType);
  return msg;
}

std::string_view PanelMessage::type() const {
  // A delta answers with its constant type without building any JSON.
  if (delta() != nullptr) return kDeltaMessageType;
  const std::string* type = json::text_member(*document(), "type");
  return type != nullptr ? std::string_view(*type) : std::string_view();
}

std::string panel_message_text(const PanelMessage& message) {
  if (const PanelDelta* d = message.delta()) {
    DeltaText text;
    for (const state::Feedback& c : d->commands) text.add(c);
    return std::move(text).finish(d->handset_id);
  }
  return json::dump(*message.document());
}

}  // namespace pelmora::event

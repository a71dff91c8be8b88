#include "event/messages.h"

#include "bus/panel_message.h"

namespace pelmora::event {

json::Json delta_message(std::string_view handset_id, std::vector<state::Feedback> commands) {
  json::Json::array_t values;
  values.reserve(commands.size());
  for (state::Feedback& c : commands) values.push_back(std::move(c).to_json());
  json::Json msg(json::Json::value_t::object);
  auto& obj = msg.get_ref<json::Json::object_t&>();
  obj.emplace_hint(obj.end(), "deltas", std::move(values));
  obj.emplace_hint(obj.end(), "handset_id", handset_id);
  obj.emplace_hint(obj.end(), "type", bus::PanelDelta::kType);
  return msg;
}

void DeltaText::separate() {
  if (!first_) text_ += ',';
  first_ = false;
}

void DeltaText::add_text(std::string_view command_text) {
  separate();
  text_ += command_text;
}

void DeltaText::add(const json::Json& command) {
  separate();
  json::write(text_, command);
}

std::string DeltaText::finish(std::string_view handset_id) && {
  text_ += R"(],"handset_id":)";
  json::write_string(text_, handset_id);
  text_ += R"(,"type":)";
  json::write_string(text_, bus::PanelDelta::kType);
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
  obj.emplace_hint(obj.end(), "type", "handset_navigation_message");
  return msg;
}

}  // namespace pelmora::event

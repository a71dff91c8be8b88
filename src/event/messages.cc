#include "event/messages.h"

namespace pelmora::event {

json::Json delta_message(std::string_view handset_id, std::vector<json::Json> commands) {
  json::Json msg(json::Json::value_t::object);
  auto& obj = msg.get_ref<json::Json::object_t&>();
  obj.emplace_hint(obj.end(), "deltas", json::Json::array_t(std::move(commands)));
  obj.emplace_hint(obj.end(), "handset_id", handset_id);
  obj.emplace_hint(obj.end(), "type", "handset_delta_message");
  return msg;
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

/*
 * Turns stored element state into feedback commands for the panels and serializes them.
 * mapping_for maps a state type to a wire property and a shape that decides how the value and the
 * state key are carried; feedback_command applies it. to_json builds the tree form and write the
 * text form of the same object. snapshot_for_handset replays every stored state of a handset as
 * commands, together with its active page.
 */
#include "event/state/feedback.h"

#include <utility>

namespace pelmora::event::state {

namespace {

// kNoKey drops the state key, kListItems only renames, kRemoveListItems sends an empty string, and
// kAdvancedButton may take its property name and value from an object value.
enum class Shape { kPlain, kNoKey, kListItems, kRemoveListItems, kAdvancedButton };

struct Mapping {
  Shape shape;
  std::string_view property;  // empty: the state type itself
};

// Aliases collapse to one property: "listbox" and "list_items" both go out as "listItems", and any
// unlisted type passes through as plain under its own name.
Mapping mapping_for(std::string_view t) {
  if (t == "list" || t == "webUrl" || t == "reload" || t == "overlay_page_id") return {Shape::kNoKey, t};
  if (t == "listItems" || t == "listbox" || t == "list_items") return {Shape::kListItems, "listItems"};
  if (t == "removeListItems" || t == "remove_list_items") return {Shape::kRemoveListItems, "removeListItems"};
  if (t == "advancedButton") return {Shape::kAdvancedButton, {}};
  return {Shape::kPlain, t};
}

}  // namespace

// The lvalue overload serializes a copy, so the original keeps its members.
json::Json Feedback::to_json() const& { return Feedback(*this).to_json(); }

json::Json Feedback::to_json() && {
  // Members go in ascending key order, so each insertion lands at the end.
  json::Json cmd(json::Json::value_t::object);
  auto& obj = cmd.get_ref<json::Json::object_t&>();
  obj.emplace_hint(obj.end(), "handset_id", std::move(handset_id));
  obj.emplace_hint(obj.end(), "new_value", std::move(new_value));
  obj.emplace_hint(obj.end(), "page_id", std::move(page_id));
  obj.emplace_hint(obj.end(), "property_name", std::move(property_name));
  obj.emplace_hint(obj.end(), "state_key", std::move(state_key));
  obj.emplace_hint(obj.end(), "view_id", std::move(view_id));
  return cmd;
}

void Feedback::write(std::string& out) const {
  // The member names and quotes take 90 bytes; a short value fits in the rest.
  out.reserve(out.size() + 128 + handset_id.size() + page_id.size() + property_name.size() + state_key.size() +
              view_id.size());
  out += R"({"handset_id":)";
  json::write_string(out, handset_id);
  out += R"(,"new_value":)";
  // new_value goes through the generic writer; every other member is a string that is always
  // written, empty when unset.
  json::write(out, new_value);
  // The text members after the value, in key order.
  const std::pair<std::string_view, const std::string*> texts[] = {{R"(,"page_id":)", &page_id},
                                                                   {R"(,"property_name":)", &property_name},
                                                                   {R"(,"state_key":)", &state_key},
                                                                   {R"(,"view_id":)", &view_id}};
  for (const auto& [name, text] : texts) {
    out += name;
    json::write_string(out, *text);
  }
  out += '}';
}

Feedback feedback_command(std::string_view handset_id, std::string_view state_type, std::string_view element_id,
                          json::Json value, const std::optional<std::string>& state_key,
                          std::optional<std::string_view> page_id) {
  Mapping m = mapping_for(state_type);
  std::string property(m.property);
  json::Json new_value;
  switch (m.shape) {
    case Shape::kRemoveListItems:
      // The stored value is dropped, so a remove command always carries "".
      new_value = "";
      break;
    case Shape::kAdvancedButton:
      // From an object, a string "property_name" replaces the otherwise empty property, and
      // "new_value" becomes the value; a missing "new_value" leaves null.
      if (value.is_object()) {
        auto name = value.find("property_name");
        if (name != value.end() && name->is_string()) property = name->get_ref<const std::string&>();
        auto nv = value.find("new_value");
        if (nv != value.end()) new_value = std::move(*nv);
      } else {
        // A non-object value goes out unchanged, with an empty property name.
        new_value = std::move(value);
      }
      break;
    default:
      new_value = std::move(value);
  }
  // Example: type "list" with key "a" gives state_key "", type "text" with key "a" gives "a", and
  // no key gives "" in every shape.
  std::string_view key = m.shape == Shape::kNoKey || !state_key ? std::string_view() : std::string_view(*state_key);
  return Feedback{std::string(handset_id), std::move(new_value), std::string(page_id.value_or(std::string_view())),
                  std::move(property), std::string(key), std::string(element_id)};
}

HandsetSnapshot snapshot_for_handset(const StateManager& store, std::string_view handset_id,
                                     const handset::StringMap<std::string>& element_pages) {
  HandsetSnapshot snap;
  // An empty active page is left unset, like a missing one.
  const std::string* page = handset::find_in(store.active_pages, handset_id);
  if (page && !page->empty()) snap.page = *page;
  const HandsetStates* types = handset::find_in(store.states, handset_id);
  if (!types) return snap;
  size_t total = 0;
  // Counting first lets the commands be reserved once for all types.
  for (const auto& [type, elements] : *types) total += elements.size();
  snap.commands.reserve(total);
  for (const auto& [type, elements] : *types) {
    for (const auto& [element, stored] : elements) {
      std::optional<std::string_view> element_page;
      // Pages come from element_pages, not the model; an element missing there gets an empty
      // page_id.
      if (const std::string* p = handset::find_in(element_pages, element)) element_page = *p;
      snap.commands.push_back(feedback_command(handset_id, type, element, stored.value, stored.state_key, element_page));
    }
  }
  return snap;
}

}  // namespace pelmora::event::state

/*
 * Builds each handset's HandsetTables from the parsed handsets document. For each entry with a
 * "handset" payload, it first collects the interlock-enabled group ids declared on top-level
 * elements and overlay pages. ElementWalker then descends recursively, first through the top-level
 * elements and then through each overlay page's elements. During the walk it carries the id of the
 * enclosing page or overlay as scope and fills the name, page, info, frame and interlock tables.
 * Group collection must come first because build_element_info consults the enabled set to decide
 * interlock membership. The id sets are rebuilt last, from the finished name maps.
 */
#include "handset/layout_index.h"

#include "handset/case_mapping.h"

namespace pelmora::handset {

namespace {

// An empty id counts as none in a layout.
const std::string* nonempty_text(const json::Json& v, std::string_view key) {
  const std::string* s = json::text_member(v, key);
  return s && !s->empty() ? s : nullptr;
}

ElementInfo build_element_info(const json::Json& element, std::string_view type, std::string_view name,
                               const StringSet& enabled_groups) {
  ElementInfo info;
  info.name = std::string(name);
  info.element_type = std::string(type);

  const json::Json* props = json::member(element, "props");
  // props.uiState wins over the element's own uiState; the value is lower-cased with full Unicode
  // mapping, and "default" is used when neither is present.
  const std::string* declared = props ? json::text_member(*props, "uiState") : nullptr;
  if (!declared) declared = json::text_member(element, "uiState");
  info.declared_ui_state = declared ? lower_full(*declared) : std::string("default");

  if (const std::string* g = nonempty_text(element, "groupId")) info.group_id = *g;
  // Matched exactly against "advancedbutton" as written in the layout.
  if (type == "advancedbutton") info.nav_props = parse_nav_props(element);

  if (props) {
    const json::Json* toggle = json::member(*props, "markAsToggle");
    // Only a JSON true counts; a string "true" leaves is_toggle false.
    info.is_toggle = toggle && toggle->is_boolean() && toggle->get<bool>();
  }
  // Requires a button or advancedbutton type, a non-empty groupId, and that group in the enabled
  // set.
  info.is_interlock_member = (type == "advancedbutton" || type == "button") && info.group_id &&
                             enabled_groups.find(*info.group_id) != enabled_groups.end();
  const json::Json* frame = json::member(element, "frameProps");
  info.is_frame = frame && frame->is_object();

  bool switchable = info.is_toggle || info.is_interlock_member;
  // A switchable element declared "Pressed" gets declared "pressed" but rests at "default"; a
  // non-switchable one rests at "pressed".
  if (switchable && (info.declared_ui_state == "selected" || info.declared_ui_state == "pressed"))
    info.default_ui_state = "default";
  else
    info.default_ui_state = info.declared_ui_state;
  return info;
}

void collect_groups_of(const json::Json& item, StringSet& out) {
  const json::Json* groups = json::member(item, "groups");
  if (!groups || !groups->is_object()) return;
  // The object keys are ignored; only each declaration's "id" is used.
  for (const auto& [key, decl] : groups->get_ref<const json::Json::object_t&>()) {
    const std::string* id = json::text_member(decl, "id");
    const json::Json* interlock = json::member(decl, "interlock");
    // interlock must be boolean true.
    if (id && interlock && interlock->is_boolean() && interlock->get<bool>()) out.insert(*id);
  }
}

}  // namespace

void collect_from_pages(const json::Json& list, StringSet& out) {
  if (!list.is_array()) return;
  // Only the list's own items are read; groups on nested elements are not collected.
  for (const auto& item : list) collect_groups_of(item, out);
}

StringSet collect_enabled_interlock_groups(const json::Json& payload) {
  StringSet out;
  if (const json::Json* elements = json::member(payload, "elements")) collect_from_pages(*elements, out);
  if (const json::Json* overlays = json::member(payload, "overlayPages")) collect_from_pages(*overlays, out);
  return out;
}

std::optional<AdvancedButtonNavProps> parse_nav_props(const json::Json& element) {
  const json::Json* props = json::member(element, "props");
  if (!props || !props->is_object()) return std::nullopt;
  AdvancedButtonNavProps nav;
  if (const std::string* s = nonempty_text(*props, "hideFrameId")) nav.hide_frame_id = *s;
  if (const std::string* s = nonempty_text(*props, "openFrameId")) nav.open_frame_id = *s;
  const json::Json* link = json::member(*props, "linkToSaveData");
  // An empty linkToSaveData object is ignored.
  if (link && link->is_object() && !link->empty()) {
    if (const std::string* target = nonempty_text(*link, "targetId")) {
      nav.link_target_id = *target;
      // frameId is read only when a targetId is present.
      if (const std::string* frame = nonempty_text(*link, "frameId")) nav.link_frame_id = *frame;
    }
  }
  // A record exists only if at least one of the three navigation fields was found.
  if (!nav.hide_frame_id && !nav.open_frame_id && !nav.link_target_id) return std::nullopt;
  return nav;
}

void ElementWalker::walk_list(const json::Json& list, std::optional<std::string_view> scope) {
  if (!list.is_array()) return;
  for (const auto& element : list) {
    // A missing or non-string key reads as "".
    auto text = [&element](std::string_view key) {
      const std::string* s = json::text_member(element, key);
      return s ? std::string_view(*s) : std::string_view();
    };
    std::string_view type = text("type");
    std::string_view id = text("id");
    std::string_view name = text("name");

    bool is_page = type == "page";
    std::optional<std::string_view> child_scope = scope;
    // A page with an id scopes itself and its descendants; a page without an id inherits the outer
    // scope.
    if (is_page && !id.empty()) child_scope = id;
    // A later page with the same name replaces the earlier mapping.
    if (is_page && !id.empty() && !name.empty()) tables.page_ids_by_name.insert_or_assign(std::string(name), std::string(id));

    if (!id.empty()) {
      std::string key(id);
      // An element outside any page or overlay gets no element_pages entry.
      if (child_scope && !child_scope->empty()) tables.element_pages.insert_or_assign(key, std::string(*child_scope));
      if (!name.empty()) {
        auto it = tables.ids_by_element_name.find(name);
        if (it == tables.ids_by_element_name.end()) it = tables.ids_by_element_name.emplace(std::string(name), std::vector<std::string>{}).first;
        // Names may repeat; every id is appended in walk order.
        it->second.push_back(key);
      }
      ElementInfo info = build_element_info(element, type, name, enabled_groups);
      if (const json::Json* frame = json::member(element, "frameProps"); frame && frame->is_object()) {
        const std::string* display = json::text_member(*frame, "displayType");
        // Only displayType exactly "hiddenType" marks a frame hidden.
        if (display && *display == "hiddenType") tables.hidden_frames.insert(key);
      }
      if (const json::Json* props = json::member(element, "props")) {
        // Recorded for any element whose props carry overlay_page_id, not only for frames.
        if (const std::string* overlay = nonempty_text(*props, "overlay_page_id"))
          tables.frame_default_overlays.insert_or_assign(key, *overlay);
      }
      // is_interlock_member already implies a group id; members are listed in walk order.
      if (info.group_id && info.is_interlock_member) {
        auto it = tables.interlock_groups.find(*info.group_id);
        if (it == tables.interlock_groups.end()) it = tables.interlock_groups.emplace(*info.group_id, std::vector<std::string>{}).first;
        it->second.push_back(key);
      }
      // A repeated id replaces the info, while its name list and group list entries are appended
      // again.
      tables.element_infos.insert_or_assign(std::move(key), std::move(info));
    }

    // Children are walked even when their parent has no id, and they inherit child_scope.
    if (const json::Json* children = json::member(element, "elements")) walk_list(*children, child_scope);
  }
}

StringMap<HandsetTables> build_layout_indexes(const json::Json& handsets_root) {
  StringMap<HandsetTables> out;
  if (!handsets_root.is_object()) return out;
  // nlohmann objects iterate in ascending key order, which is the walk order.
  for (const auto& [handset_id, entry] : handsets_root.get_ref<const json::Json::object_t&>()) {
    const json::Json* payload = json::member(entry, "handset");
    // A handset without a payload gets no tables.
    if (!payload) continue;
    StringSet enabled = collect_enabled_interlock_groups(*payload);
    HandsetTables tables;
    ElementWalker walker{enabled, tables};
    // Top-level elements start unscoped, so only pages set a scope.
    if (const json::Json* elements = json::member(*payload, "elements")) walker.walk_list(*elements, std::nullopt);
    if (const json::Json* overlays = json::member(*payload, "overlayPages"); overlays && overlays->is_array()) {
      for (const auto& overlay : *overlays) {
        const std::string* id = json::text_member(overlay, "id");
        const std::string* name = json::text_member(overlay, "name");
        // An overlay with an id and a name is mapped even when it has no elements.
        if (id && name) tables.overlay_ids_by_name.insert_or_assign(*name, *id);
        const json::Json* elements = json::member(overlay, "elements");
        // Overlay elements are scoped to the overlay id; the overlay object itself is not walked,
        // so it gets no ElementInfo.
        if (id && elements && elements->is_array()) walker.walk_list(*elements, std::string_view(*id));
      }
    }
    // Runs after both name maps are complete.
    tables.rebuild_id_sets();
    out.insert_or_assign(handset_id, std::move(tables));
  }
  return out;
}

}  // namespace pelmora::handset

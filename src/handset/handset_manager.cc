/*
 * Implements the read-only lookups of HandsetManager. Each lookup first resolves the handset's
 * HandsetTables through find, then consults one table. It yields nullptr or nullopt when either
 * the handset or the key is unknown. Returned pointers point into the model's own tables.
 * rebuild_id_sets derives the id sets from the name maps, so it must run after those maps are
 * filled.
 */
#include "handset/handset_manager.h"

namespace pelmora::handset {

void HandsetTables::rebuild_id_sets() {
  // Cleared first so that a second rebuild keeps no ids from removed names.
  page_ids.clear();
  overlay_ids.clear();
  for (const auto& [name, id] : page_ids_by_name) page_ids.insert(id);
  for (const auto& [name, id] : overlay_ids_by_name) overlay_ids.insert(id);
}

HandsetManager HandsetManager::empty(std::string handsets_path) {
  HandsetManager m;
  // Only the path is set; with no tables, every lookup returns null.
  m.handsets_path = std::move(handsets_path);
  return m;
}

std::optional<std::string> HandsetManager::overlay_id(std::string_view handset_id,
                                                      std::string_view overlay_name) const {
  const HandsetTables* t = find(handset_id);
  if (!t) return std::nullopt;
  const std::string* id = find_in(t->overlay_ids_by_name, overlay_name);
  if (!id) return std::nullopt;
  // Returned by value so the caller owns the id.
  return *id;
}

std::optional<std::string> HandsetManager::resolve_overlay_id(std::string_view handset_id,
                                                              std::string_view overlay) const {
  // "" never resolves, even if a layout used it as a name or id.
  if (overlay.empty()) return std::nullopt;
  const HandsetTables* t = find(handset_id);
  if (!t) return std::nullopt;
  // Names are tried before ids. If name "A" maps to id "x" and some overlay's id is also "A", then
  // "A" resolves to "x".
  if (const std::string* id = find_in(t->overlay_ids_by_name, overlay)) return *id;
  // An id is returned as given, but only when it belongs to a known overlay.
  if (t->overlay_ids.find(overlay) != t->overlay_ids.end()) return std::string(overlay);
  return std::nullopt;
}

const std::vector<std::string>* HandsetManager::interlock_group(std::string_view handset_id,
                                                                std::string_view group_id) const {
  const HandsetTables* t = find(handset_id);
  // Groups hold only elements that build_element_info marked as interlock members.
  return t ? find_in(t->interlock_groups, group_id) : nullptr;
}

bool HandsetManager::is_hidden_frame(std::string_view handset_id, std::string_view element_id) const {
  const HandsetTables* t = find(handset_id);
  // Membership only; the frame's other data is not consulted.
  return t && t->hidden_frames.find(element_id) != t->hidden_frames.end();
}

const ElementInfo* HandsetManager::get_element_info(std::string_view handset_id,
                                                    std::string_view element_id) const {
  const HandsetTables* t = find(handset_id);
  return t ? find_in(t->element_infos, element_id) : nullptr;
}

const std::vector<std::string>* HandsetManager::element_ids_by_name(std::string_view handset_id,
                                                                    std::string_view element_name) const {
  const HandsetTables* t = find(handset_id);
  return t ? find_in(t->ids_by_element_name, element_name) : nullptr;
}

const std::string* HandsetManager::frame_default_overlay(std::string_view handset_id,
                                                         std::string_view element_id) const {
  const HandsetTables* t = find(handset_id);
  return t ? find_in(t->frame_default_overlays, element_id) : nullptr;
}

const std::string* HandsetManager::element_page(std::string_view handset_id, std::string_view element_id) const {
  const HandsetTables* t = find(handset_id);
  return t ? find_in(t->element_pages, element_id) : nullptr;
}

const StringMap<std::string>* HandsetManager::element_pages(std::string_view handset_id) const {
  const HandsetTables* t = find(handset_id);
  // The whole table, for callers that map many elements at once.
  return t ? &t->element_pages : nullptr;
}

}  // namespace pelmora::handset

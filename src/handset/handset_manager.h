// HandsetManager: the loaded project model. Built once at start-up by
// load_from_assets_dir, then shared by reference count and never changed, so
// every task reads it without a lock. Per handset it keeps one HandsetTables
// record holding all lookup tables of that handset's layout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "handset/element_info.h"
#include "handset/string_map.h"

namespace pelmora::handset {

// The tables of one handset, filled by the layout walk.
struct HandsetTables {
  StringMap<std::string> page_ids_by_name;
  StringMap<std::string> overlay_ids_by_name;
  StringMap<std::string> element_pages;  // element id -> page or overlay page id
  StringMap<std::vector<std::string>> ids_by_element_name;
  StringMap<ElementInfo> element_infos;
  StringMap<std::vector<std::string>> interlock_groups;
  StringSet hidden_frames;
  StringMap<std::string> frame_default_overlays;
  // The values of page_ids_by_name and overlay_ids_by_name, so that an id
  // given instead of a name is found without scanning.
  StringSet page_ids;
  StringSet overlay_ids;

  // Rebuilds page_ids and overlay_ids from the name maps.
  void rebuild_id_sets();
};

class HandsetManager {
 public:
  // A model with no handsets whose layouts file path is set.
  static HandsetManager empty(std::string handsets_path);

  // The "handsets" entries of "query-handsets.json", raw, in file order.
  std::vector<json::Json> handset_entries;
  StringMap<std::string> handset_ids_by_name;
  StringMap<std::string> handset_names_by_id;
  // Handset id -> its tables; a handset whose layout entry has no
  // "handset" payload has none.
  StringMap<HandsetTables> tables;
  // The assets directory followed by "/handsets.json".
  std::string handsets_path;

  // The tables of one handset, or nullptr.
  const HandsetTables* find(std::string_view handset_id) const { return find_in(tables, handset_id); }

  std::optional<std::string> overlay_id(std::string_view handset_id, std::string_view overlay_name) const;
  // An overlay page name, else an existing overlay page id; none for "".
  std::optional<std::string> resolve_overlay_id(std::string_view handset_id, std::string_view overlay) const;
  const std::vector<std::string>* interlock_group(std::string_view handset_id, std::string_view group_id) const;
  bool is_hidden_frame(std::string_view handset_id, std::string_view element_id) const;
  const ElementInfo* get_element_info(std::string_view handset_id, std::string_view element_id) const;
  const std::vector<std::string>* element_ids_by_name(std::string_view handset_id,
                                                      std::string_view element_name) const;
  const std::string* frame_default_overlay(std::string_view handset_id, std::string_view element_id) const;
  // The page or overlay page that holds an element, or nullptr.
  const std::string* element_page(std::string_view handset_id, std::string_view element_id) const;
  // The element-to-page table of one handset, or nullptr.
  const StringMap<std::string>* element_pages(std::string_view handset_id) const;
};

}  // namespace pelmora::handset

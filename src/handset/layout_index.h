// Layout indexing: walks every handset payload of "handsets.json" once and
// fills the lookup tables of HandsetTables (pages, overlays, element pages,
// names, element infos, interlock groups, hidden frames, default overlays).
// Indexing never fails: keys of an unexpected JSON type count as absent.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "handset/element_info.h"
#include "handset/handset_manager.h"
#include "handset/string_map.h"

namespace pelmora::handset {

// Handset id -> tables, for every entry of the "handsets.json" object that
// carries a "handset" key.
StringMap<HandsetTables> build_layout_indexes(const json::Json& handsets_root);

// Ids of the interlock groups declared (with "interlock": true) on the
// payload's top-level elements and overlay pages.
StringSet collect_enabled_interlock_groups(const json::Json& payload);
// The same for one list of pages, adding to `out`.
void collect_from_pages(const json::Json& list, StringSet& out);

// The navigation properties of an advanced button, when it has any.
std::optional<AdvancedButtonNavProps> parse_nav_props(const json::Json& element);

// The walk over one handset's element lists.
struct ElementWalker {
  const StringSet& enabled_groups;
  HandsetTables& tables;

  // Indexes each element of `list` (depth first); `scope` is the id of the
  // page or overlay page holding them, absent at the top level.
  void walk_list(const json::Json& list, std::optional<std::string_view> scope);
};

}  // namespace pelmora::handset

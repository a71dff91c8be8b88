// A project model built straight from the texts of "query-handsets.json"'s
// handset list and "handsets.json", for tests that need no files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "handset/handset_manager.h"
#include "handset/layout_index.h"
#include "handset/loader.h"

namespace pelmora::testing {

inline std::shared_ptr<const handset::HandsetManager> model_from_texts(const std::string& entries,
                                                                       const std::string& layouts) {
  handset::HandsetManager m = handset::HandsetManager::empty("/fixture/handsets.json");
  m.handset_entries = json::Json::parse(entries).get<std::vector<json::Json>>();
  auto names = handset::build_name_maps(m.handset_entries);
  m.handset_ids_by_name = std::move(names.ids_by_name);
  m.handset_names_by_id = std::move(names.names_by_id);
  m.tables = handset::build_layout_indexes(json::Json::parse(layouts));
  return std::make_shared<const handset::HandsetManager>(std::move(m));
}

}  // namespace pelmora::testing

// Loading the project from the assets directory: "query-handsets.json" (the
// handset list) and "handsets.json" (the layouts), checked against each
// other and indexed into a HandsetManager. Any error ends start-up.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "handset/handset_manager.h"

namespace pelmora::handset {

// Reads both project files of `assets_dir` and builds the model. A missing
// "query-handsets.json" gives an empty model (handsets.json is not read).
Result<HandsetManager> load_from_assets_dir(std::string_view assets_dir);

// The handset entries of a "query-handsets.json" text: an object with one
// "handsets" array, or an array holding exactly that array.
Result<std::vector<json::Json>> parse_query_handsets(std::string_view text);

struct NameMaps {
  StringMap<std::string> ids_by_name;
  StringMap<std::string> names_by_id;
};
// From the entries with a string "id" and a string "name"; later ones win.
NameMaps build_name_maps(const std::vector<json::Json>& entries);

// The top-level object of "handsets.json".
Result<json::Json> load_handsets_root(const std::string& handsets_path);
// The same from the file's text; `handsets_path` only names it in errors.
Result<json::Json> parse_handsets_root(std::string_view text, const std::string& handsets_path);

// Every entry with a string "id" must have a layout with a "handset" key.
Status validate_handset_layouts(const std::vector<json::Json>& entries, const json::Json& handsets_root);

// The model from both parsed files, once the layouts are validated.
Result<HandsetManager> build_model(std::vector<json::Json> entries, const json::Json& handsets_root,
                                   std::string handsets_path);

}  // namespace pelmora::handset

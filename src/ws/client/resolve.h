// Which handset a panel request is about: its id (for the state engine and
// the hub) and its name (for the ui.event document), each from either
// "handset_id" or "handset_name" of the request body.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "handset/handset_manager.h"

namespace pelmora::ws::client {

// A non-empty string "handset_id", used unchanged; else the id that a string
// "handset_name" names in the project; else none.
std::optional<std::string> resolve_handset_id(const handset::HandsetManager& handsets, const json::Json& body);

// A string "handset_name", unchanged (even empty or unknown); else the name
// of a string "handset_id" in the project; else "unknown".
std::string resolve_handset_name(const handset::HandsetManager& handsets, const json::Json& body);

}  // namespace pelmora::ws::client

/*
 * Picks the handset id and name of a request. Each prefers its own body field and falls back to a
 * project lookup through the other field.
 */
#include "ws/client/resolve.h"

namespace pelmora::ws::client {

std::optional<std::string> resolve_handset_id(const handset::HandsetManager& handsets, const json::Json& body) {
  // An empty id counts as absent, so {"handset_id": "", "handset_name": "x"} resolves through the
  // name.
  if (const std::string* id = json::text_member(body, "handset_id"); id != nullptr && !id->empty()) return *id;
  if (const std::string* name = json::text_member(body, "handset_name")) {
    if (const std::string* id = handset::find_in(handsets.handset_ids_by_name, *name)) return *id;
  }
  return std::nullopt;
}

std::string resolve_handset_name(const handset::HandsetManager& handsets, const json::Json& body) {
  if (const std::string* name = json::text_member(body, "handset_name")) return *name;
  if (const std::string* id = json::text_member(body, "handset_id")) {
    if (const std::string* name = handset::find_in(handsets.handset_names_by_id, *id)) return *name;
  }
  return "unknown";
}

}  // namespace pelmora::ws::client

/*
 * Maps a controller's handset text to a handset id through the HandsetManager's two lookup tables;
 * when neither table knows the text, the text itself is returned unchanged.
 */
#include "connectors/command/handset_id.h"

namespace pelmora::connectors::command {

std::string handset_id_from_name(const handset::HandsetManager& handsets, std::string_view text) {
  if (const std::string* id = handset::find_in(handsets.handset_ids_by_name, text)) return *id;
  return std::string(text);
}

std::string handset_id_from_id_or_name(const handset::HandsetManager& handsets, std::string_view text) {
  if (handset::find_in(handsets.handset_names_by_id, text)) return std::string(text);
  return handset_id_from_name(handsets, text);
}

}  // namespace pelmora::connectors::command

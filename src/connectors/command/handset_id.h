// The two ways a controller's handset text becomes a handset id. The TCP
// connector looks the text up as a name only; the MQTT connector takes a
// handset id first and a name after. Neither refuses the text: an id that no
// handset has simply matches nothing in the state engine.
#pragma once

#include <string>
#include <string_view>

#include "handset/handset_manager.h"

namespace pelmora::connectors::command {

// A known handset name becomes its id; any other text, an id included, is
// used unchanged (TCP).
std::string handset_id_from_name(const handset::HandsetManager& handsets, std::string_view text);

// A handset id is used as it is; else a handset name becomes its id; else
// the text itself (MQTT). An id wins over another handset's equal name.
std::string handset_id_from_id_or_name(const handset::HandsetManager& handsets, std::string_view text);

}  // namespace pelmora::connectors::command

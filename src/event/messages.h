// Panel messages: the delta message carrying feedback commands and the
// navigation message telling panels which page to show. Keys serialize in
// ascending byte order like every dynamic JSON object of the gateway.
#pragma once

#include <string_view>
#include <vector>

#include "common/json.h"

namespace pelmora::event {

// {"deltas": commands, "handset_id", "type": "handset_delta_message"},
// also for an empty list.
json::Json delta_message(std::string_view handset_id, std::vector<json::Json> commands);

// {"handset_id", "navigation_action": {"nav_type": "specific_page",
// "page_id", "type": "navigation"}, "type": "handset_navigation_message"}.
json::Json navigation_message(std::string_view handset_id, std::string_view page_id);

}  // namespace pelmora::event

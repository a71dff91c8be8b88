// Page navigation by page name or page id, for gestures and controllers.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "event/event_handler.h"

namespace pelmora::event {

// Makes the page (a page name, else the id of a named page) the handset's
// active page and returns its navigation message, also when it already was
// active. An unknown page is logged and gives none.
std::optional<json::Json> process_navigation(EventHandler& engine, std::string_view handset_id, std::string_view page);

}  // namespace pelmora::event

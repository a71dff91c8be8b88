// Advanced buttons: hide a frame, open a frame's default overlay, and link
// to a page or show an overlay in a frame, all from one touch.
#pragma once

#include <string_view>
#include <vector>

#include "common/json.h"
#include "event/event_handler.h"
#include "event/panel_message.h"
#include "handset/element_info.h"

namespace pelmora::event::panel {

// The navigation message first (page link), then one delta message with the
// hide, open and overlay-link feedback, each only when produced.
std::vector<PanelMessage> apply_advanced_button_navigation(EventHandler& engine, std::string_view handset_id,
                                                           const handset::AdvancedButtonNavProps& nav);

}  // namespace pelmora::event::panel

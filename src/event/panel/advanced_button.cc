/*
 * Carries out an advanced button's nav properties in one pass: a frame hide, a frame's default
 * overlay, and a link that either navigates the handset to a page or shows an overlay in a frame.
 * Page navigation goes out as its own message; the other writes collect into one delta that comes
 * last.
 */
#include "event/panel/advanced_button.h"

#include "event/navigation.h"
#include "event/panel/feedback.h"
#include "logging/log.h"

namespace pelmora::event::panel {

namespace {
constexpr std::string_view kLogTarget = "pelmora_server::event::panel";
}

std::vector<PanelMessage> apply_advanced_button_navigation(EventHandler& engine, std::string_view handset_id,
                                                           const handset::AdvancedButtonNavProps& nav) {
  std::vector<PanelMessage> messages;
  std::vector<state::Feedback> commands;
  const handset::HandsetManager& model = engine.handsets;

  if (nav.hide_frame_id) {
    const std::string& frame = *nav.hide_frame_id;
    // A hidden frame that never showed anything has nothing to hide.
    bool untouched_hidden_frame = model.is_hidden_frame(handset_id, frame) &&
                                  !engine.state.get_state(handset_id, "hidden", frame) &&
                                  !engine.state.get_state(handset_id, "overlay_page_id", frame);
    // A frame that is not hidden, or that already has a hidden or overlay state, gets hidden=true
    // written and reported even when it is already hidden.
    if (!untouched_hidden_frame) push_state_delta_always(engine, handset_id, "hidden", frame, json::Json(true), commands);
  }
  // Opening a hidden frame does nothing here, and a frame without a default overlay is skipped
  // too.
  if (nav.open_frame_id && !model.is_hidden_frame(handset_id, *nav.open_frame_id)) {
    if (const std::string* overlay = model.frame_default_overlay(handset_id, *nav.open_frame_id))
      push_state_delta_always(engine, handset_id, "overlay_page_id", *nav.open_frame_id, json::Json(*overlay), commands);
  }
  if (nav.link_target_id) {
    // Without a link frame the target is a page; process_navigation logs an unknown page itself.
    if (!nav.link_frame_id) {
      if (auto msg = process_navigation(engine, handset_id, *nav.link_target_id)) messages.push_back(std::move(*msg));
    } else if (!model.is_hidden_frame(handset_id, *nav.link_frame_id)) {
      if (auto overlay = model.resolve_overlay_id(handset_id, *nav.link_target_id)) {
        push_state_delta_always(engine, handset_id, "overlay_page_id", *nav.link_frame_id,
                                json::Json(std::move(*overlay)), commands);
      } else {
        PLOG_WARN(kLogTarget, "rejecting advanced-button overlay navigation to unknown overlay",
                  logging::field("handset_id", handset_id), logging::field("frame_id", *nav.link_frame_id),
                  logging::field("overlay", *nav.link_target_id));
      }
    }
  }
  if (auto delta = delta_message_if_any(handset_id, std::move(commands))) messages.push_back(std::move(*delta));
  return messages;
}

}  // namespace pelmora::event::panel

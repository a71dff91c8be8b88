/*
 * Applies one panel gesture on one element, with the element's model info deciding which steps
 * run, in a fixed order: advanced-button navigation, then either the interlock or the toggle step,
 * then value caching for slider and gauge gestures or hiding for a backdrop tap. Each step writes
 * through engine.state and appends its panel messages to the result in that order.
 */
#include "event/gesture.h"

#include "event/log_target.h"
#include "event/panel/advanced_button.h"
#include "event/panel/feedback.h"
#include "event/panel/interlock.h"
#include "event/panel/toggle.h"
#include "logging/log.h"

namespace pelmora::event {

namespace {

// Gesture names match exactly, and the gauge names differ from the slider names, so a gauge
// gesture never takes the slider branch.
bool is_slider_gesture(std::string_view g) { return g == "slide_begin" || g == "slide_end" || g == "value_changed"; }
bool is_gauge_gesture(std::string_view g) {
  return g == "gauge_slide_begin" || g == "gauge_slide_end" || g == "gauge_value_changed";
}

}  // namespace

GestureResult handle_panel_event(EventHandler& engine, std::string_view handset_id, std::string_view element_id,
                                 std::string_view gesture, std::optional<json::Json> value) {
  GestureResult result;
  const handset::ElementInfo* info = engine.handsets.get_element_info(handset_id, element_id);
  if (!info) return result;

  // Navigation runs for any gesture, not only a tap, whenever the element has nav properties.
  if (info->nav_props) {
    auto nav = panel::apply_advanced_button_navigation(engine, handset_id, *info->nav_props);
    for (auto& msg : nav) result.messages.push_back(std::move(msg));
  }
  // An interlock member without a group id falls through to the toggle branch when it is a toggle.
  if (info->is_interlock_member && info->group_id) {
    if (auto msg = panel::apply_interlock_from_panel(engine, handset_id, element_id, *info->group_id, info->is_toggle,
                                                     info->default_ui_state))
      result.messages.push_back(std::move(*msg));
  } else if (info->is_toggle) {
    auto toggled = panel::apply_toggle_from_panel(engine, handset_id, element_id, info->default_ui_state);
    if (toggled.message) result.messages.push_back(std::move(*toggled.message));
    // The toggle flips on every gesture, but only a tap hands the new ui state back to the caller.
    if (gesture == "tap") result.new_ui_state = std::move(toggled.new_ui_state);
  }

  if (is_slider_gesture(gesture)) {
    // The value is cached only when the element type matches the gesture family and a value came;
    // a slide gesture on a gauge is ignored here.
    if (info->element_type == "slider" && value) {
      engine.state.update_state(handset_id, "value", element_id, std::move(*value), std::nullopt);
      PLOG_DEBUG(kLogTarget, "slider value cached from panel gesture", logging::field("handset_id", handset_id),
                 logging::field("element_id", element_id), logging::field("gesture", gesture));
    }
  } else if (is_gauge_gesture(gesture)) {
    if (info->element_type == "gauge" && value) {
      engine.state.update_state(handset_id, "value", element_id, std::move(*value), std::nullopt);
      PLOG_DEBUG(kLogTarget, "gauge value cached from panel gesture", logging::field("handset_id", handset_id),
                 logging::field("element_id", element_id), logging::field("gesture", gesture));
    }
  } else if (gesture == "backdrop_tap") {
    const state::StoredValue* hidden = engine.state.get_state(handset_id, "hidden", element_id);
    // An element counts as a tracked popup when the store holds either a "hidden" or an
    // "overlay_page_id" state for it.
    bool tracked = hidden || engine.state.get_state(handset_id, "overlay_page_id", element_id);
    // A "hidden" value that is not a boolean true counts as not hidden, so hidden=true is written
    // and broadcast again.
    bool already_hidden = hidden && hidden->value.is_boolean() && hidden->value.get<bool>();
    if (tracked && !already_hidden) {
      std::vector<state::Feedback> commands;
      panel::push_state_delta_always(engine, handset_id, "hidden", element_id, json::Json(true), commands);
      if (auto msg = panel::delta_message_if_any(handset_id, std::move(commands)))
        result.messages.push_back(std::move(*msg));
      PLOG_DEBUG(kLogTarget, "backdrop_tap on tracked popup: broadcast hidden=true",
                 logging::field("handset_id", handset_id), logging::field("element_id", element_id));
    }
  }
  return result;
}

}  // namespace pelmora::event

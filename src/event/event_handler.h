// EventHandler: the gateway's state engine, the element state store joined
// with the immutable project model. The gateway's core owns the one
// instance and is the only way in; the engine's steps (gestures, controller
// dispatch, navigation, snapshots) are plain synchronous calls on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "event/state/model.h"
#include "handset/handset_manager.h"

namespace pelmora::event {

struct EventHandler {
  // Seeds the store: every handset of the handset list with an empty active
  // page, every indexed handset with a "uiState" table holding the declared
  // ui state of its toggles and interlock members; then takes the baseline.
  // `model` must outlive the engine.
  explicit EventHandler(const handset::HandsetManager& model);

  state::StateManager state;
  const handset::HandsetManager& handsets;
};

}  // namespace pelmora::event

// EventHandler: the gateway's state engine, the element state store joined
// with the shared, immutable project model. One per process, kept behind one
// asynchronous mutex by its owner; every engine operation is a plain
// synchronous call made while the caller holds that lock.
#pragma once

#include <memory>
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
  explicit EventHandler(std::shared_ptr<const handset::HandsetManager> model);

  state::StateManager state;
  std::shared_ptr<const handset::HandsetManager> handsets;
};

}  // namespace pelmora::event

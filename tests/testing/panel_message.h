// A panel message from the panel queue as the panels would read it: a
// document as it is, a written delta message read back from its text.
#pragma once

#include <utility>

#include "bus/panel_message.h"
#include "common/json.h"
#include "event/messages.h"

namespace pelmora::testing {

inline json::Json document_of(const bus::PanelMessage& message) {
  if (const json::Json* doc = message.document()) return *doc;
  event::DeltaText text;
  for (const bus::DeltaCommand& c : message.delta()->commands) text.add_text(c.text);
  return json::parse(std::move(text).finish(message.delta()->handset_id)).value();
}

}  // namespace pelmora::testing

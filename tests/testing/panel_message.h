// A panel message as the engine made it, as the panels would read it.
#pragma once

#include "common/json.h"
#include "event/messages.h"
#include "event/panel_message.h"

namespace pelmora::testing {

inline json::Json document_of(const event::PanelMessage& message) {
  if (const json::Json* doc = message.document()) return *doc;
  return json::parse(event::panel_message_text(message)).value();
}

}  // namespace pelmora::testing

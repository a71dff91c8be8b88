// One ui.event as every controller connection and MQTT publisher sees it:
// the document's compact text, written once at publishing and shared
// read-only, beside the handset it is about as typed fields, so that a
// connector forwards the text unchanged and never reads the document.
#pragma once

#include <memory>
#include <string>

namespace pelmora::core {

struct UiEvent {
  // The handset's id; for a handset the project does not name, the name
  // the document gives it.
  std::string handset_id;
  // The handset's name, as its MQTT event topic names it.
  std::string handset_name;
  // Compact, keys in ascending order, no line feed.
  std::string text;
};

using UiEventPtr = std::shared_ptr<const UiEvent>;

}  // namespace pelmora::core

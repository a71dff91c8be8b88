// PanelOutbox: where the engine's changes leave for the panels, from a
// gesture (at once, to the handset's other panels) and from the controllers
// (through the panel dispatcher, batched per handset when batching is on).
// Each message is rendered to text once; every panel of the handset gets the
// same shared text.
#pragma once

#include <memory>
#include <string>

#include "event/panel_message.h"
#include "ws/hub/hub.h"
#include "ws/panel/batcher.h"

namespace pelmora::ws::panel {

class PanelOutbox {
 public:
  explicit PanelOutbox(std::shared_ptr<hub::WsHub> hub) : hub_(std::move(hub)) {}

  // A gesture's message, for every panel of the handset but the sender's;
  // it goes under its "type" when that is a non-empty string, else under
  // "reply".
  void send_except(const std::string& handset_id, const hub::ClientId& sender, const event::PanelMessage& message);

  // One of the dispatcher's deliveries, for every panel of its handset.
  void send(Delivery delivery);

 private:
  std::shared_ptr<hub::WsHub> hub_;
};

}  // namespace pelmora::ws::panel

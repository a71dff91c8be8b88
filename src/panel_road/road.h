// PanelRoad: the one road of every message for the panels of a handset, in
// the order the engine made them. Controller deltas wait in the handset's
// batch for one window when batching is on; anything that must not
// overtake them (a navigation, a gesture's result, an attaching panel's
// snapshot) takes the batch out first. A gesture's result goes to every
// panel of the handset but the one that made it, unless that panel still
// holds, unwritten, a change to what the gesture changed: its tap then
// acted on a view the gateway knew was stale, and it gets the result too.
// Each message is rendered to text once; every panel gets the same text.
// On the gateway's one executor.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "event/panel_message.h"
#include "panel_road/batcher.h"
#include "panel_road/hub.h"

namespace pelmora::panel_road {

class PanelRoad {
 public:
  // No `batch_window`: every message goes out at once.
  PanelRoad(const boost::asio::any_io_executor& executor, std::optional<PanelBatcher::Clock::duration> batch_window,
            WsHub::LeaveHandler on_leave);
  PanelRoad(const PanelRoad&) = delete;
  PanelRoad& operator=(const PanelRoad&) = delete;

  WsHub& hub() { return hub_; }

  // A controller's message for every panel of the handset.
  void send(const std::string& handset_id, event::PanelMessage message);
  // A gesture's messages, in order, from `sender`.
  void send_gesture_result(const std::string& handset_id, const ClientId& sender,
                           std::vector<event::PanelMessage> messages);
  // Attaches the client; the handset's snapshot, taken after the batch went
  // to the panels already there, goes to it alone.
  template <class Snapshot>
  void attach(const ClientId& client, const std::string& handset_id, Snapshot snapshot) {
    flush(handset_id);
    hub_.attach_client_to_handset(client, handset_id);
    for (event::PanelMessage& m : snapshot()) hub_.enqueue_for_client(client, render(m));
  }

 private:
  static OutboundText render(const event::PanelMessage& message);
  // The handset's batch, out to its panels now.
  void flush(const std::string& handset_id);
  void flush_due();
  void arm();

  WsHub hub_;
  std::optional<PanelBatcher> batcher_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  // A wake already queued when the road goes finds this gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace pelmora::panel_road

// Core: the gateway's one door to what it holds. It owns the project model,
// the state engine, the panel road and the ui.event broadcast, and offers
// the panel side and both controller connectors the few operations they
// need: register, attach and remove a panel, apply a panel's gesture, apply
// a controller's command, read and reset states, listen to ui.events. Every
// change the engine makes leaves on the panel road in the engine's order;
// every way a panel leaves is told to the controllers once. One per
// process, on the gateway's one executor.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.h"
#include "common/json.h"
#include "config/app.h"
#include "core/ui_event_broadcast.h"
#include "event/command.h"
#include "event/event_handler.h"
#include "handset/handset_manager.h"
#include "panel_road/road.h"

namespace pelmora::core {

using panel_road::ClientId;
using panel_road::ClientRegistration;
using panel_road::client_id_text;

struct CoreOptions {
  // None: no delta batching.
  std::optional<std::chrono::milliseconds> batch_window = std::chrono::milliseconds(5);
  bool bypass_delta_filter = false;

  static CoreOptions from(const config::AppConfig& config);
};

// A panel's gesture as its request names it.
struct PanelGesture {
  std::optional<std::string> handset_id;  // none: no handset matched
  std::string handset_name;               // for the ui.event
  std::string view_id;
  std::string view_name;
  std::string gesture;
  std::optional<json::Json> value;  // the first of "values"
};

class Core {
 public:
  static constexpr size_t kUiEventCapacity = 4096;

  Core(const boost::asio::any_io_executor& executor, handset::HandsetManager model, CoreOptions options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const handset::HandsetManager& model() const { return model_; }

  // Panels. A registered panel drains its outbox; it ends when the outbox
  // closes.
  Result<ClientRegistration> register_panel(std::string peer_ip);
  // Attaches the panel to the handset; its snapshot (the active page, then
  // every stored value) follows in its outbox.
  void attach_panel(const ClientId& client, const std::string& handset_id);
  // The panel's session ended; "disconnected" goes to the controllers when
  // it was attached to a handset the project names.
  void remove_panel(const ClientId& client);
  // The engine applies the gesture (when its handset is known and it names
  // an element), its messages go to the handset's panels, and its ui.event
  // documents to the controllers.
  void apply_gesture(const ClientId& sender, std::string_view peer_ip, const PanelGesture& gesture);

  // Controllers. Every item of the command is applied before anything is
  // sent; then its navigation messages and one delta message for the
  // handset's panels.
  void apply_command(const std::string& handset_id, event::CollectedCommand command, const event::CommandLog& log);
  // {"navigation": active page, state type: {element id: wire form}}.
  json::Json states(std::string_view handset_id) const;
  void reset_states(std::span<const std::string> handset_ids);
  void reset_all_states();
  // Every ui.event published from now on.
  UiEventSubscription subscribe_ui_events(boost::asio::any_io_executor executor);

 private:
  void publish(const std::string& name, json::Json doc, const std::optional<ClientId>& from);

  handset::HandsetManager model_;  // before the engine, which refers to it
  event::EventHandler engine_;
  UiEventBroadcast ui_events_;
  panel_road::PanelRoad road_;
};

}  // namespace pelmora::core

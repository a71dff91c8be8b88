/*
 * Implements Core on top of the model, the event engine built against that model, the panel road
 * and a broadcast of ui.event documents. A panel gesture goes through the engine. Its messages go
 * out on the road, and its JSON documents are published to ui.event subscribers. A controller
 * command goes through the shared command rules, and each resulting message is handed to the road
 * in order. The road's disconnect callback publishes a "disconnected" document. Publishing
 * serialises a document once and shares the text read-only with subscribers and the log.
 */
#include "core/core.h"

#include <memory>
#include <utility>
#include <vector>

#include "event/gesture.h"
#include "event/messages.h"
#include "event/state/feedback.h"
#include "logging/log.h"

namespace pelmora::core {

namespace {

// The module name of the gesture's ui.event log line, as log filters know it.
constexpr std::string_view kGestureLogTarget = "pelmora_server::ws::client::event";

// {"Client": peer IP, "UI": {handset name: event}}.
json::Json ui_document(const std::string& handset_name, json::Json event, std::string_view peer_ip) {
  json::Json ui = json::Json::object();
  ui[handset_name] = std::move(event);
  json::Json doc = json::Json::object();
  doc["Client"] = std::string(peer_ip);
  doc["UI"] = std::move(ui);
  return doc;
}

json::Json gesture_event(std::string_view object_name, std::string_view gesture, const std::optional<json::Json>& value) {
  json::Json ev = json::Json::object();
  ev["event"] = std::string(gesture);
  ev["object"] = std::string(object_name);
  if (value) ev["value"] = *value;
  return ev;
}

}  // namespace

// No batch window when batching is off or its length is 0. With enable_delta_batch true and
// delta_batch_ms 0 there is still none; with delta_batch_ms 20 the window is 20 ms.
CoreOptions CoreOptions::from(const config::AppConfig& config) {
  CoreOptions o;
  if (!config.enable_delta_batch || config.delta_batch_ms == 0) {
    o.batch_window.reset();
  } else {
    o.batch_window = std::chrono::milliseconds(config.delta_batch_ms);
  }
  o.bypass_delta_filter = config.bypass_delta_filter;
  return o;
}

// model_ is declared and moved in first, so engine_ is built against the member and not the
// parameter. The road's callback captures this and later reads model_ and calls publish.
Core::Core(const boost::asio::any_io_executor& executor, handset::HandsetManager model, CoreOptions options)
    : model_(std::move(model)),
      engine_(model_),
      ui_events_(kUiEventCapacity),
      road_(executor, options.batch_window, [this](const std::string& handset_id, const std::string& peer_ip) {
        // Only handsets the model knows by id are reported. The document has no origin client, so
        // publish never logs it and drops it when nobody subscribes.
        if (const std::string* name = handset::find_in(model_.handset_names_by_id, handset_id)) {
          publish(*name, ui_document(*name, json::Json{{"event", "disconnected"}}, peer_ip), std::nullopt);
        }
      }) {
  engine_.state.bypass_delta_filter = options.bypass_delta_filter;
}

Result<ClientRegistration> Core::register_panel(std::string peer_ip) {
  return road_.hub().register_client(std::move(peer_ip));
}

void Core::attach_panel(const ClientId& client, const std::string& handset_id) {
  // The lambda builds what a newly attached panel receives. The active page's navigation message
  // comes first, then one delta with every stored command. Each part is skipped when empty, so a
  // handset with no state gives an empty list.
  road_.attach(client, handset_id, [&] {
    // Used when the model has no page map for the handset; being static, the reference passed to
    // snapshot_for_handset stays valid.
    static const handset::StringMap<std::string> kNoPages;
    const handset::StringMap<std::string>* pages = model_.element_pages(handset_id);
    event::state::HandsetSnapshot snap =
        event::state::snapshot_for_handset(engine_.state, handset_id, pages != nullptr ? *pages : kNoPages);
    std::vector<event::PanelMessage> messages;
    messages.reserve(2);
    if (snap.page) messages.push_back(event::PanelMessage(event::navigation_message(handset_id, *snap.page)));
    if (!snap.commands.empty()) messages.push_back(event::PanelDelta{handset_id, std::move(snap.commands)});
    return messages;
  });
}

void Core::remove_panel(const ClientId& client) { road_.hub().remove_client(client); }

void Core::apply_gesture(const ClientId& sender, std::string_view peer_ip, const PanelGesture& g) {
  // Starts as the panel's own view name and is replaced by the model's element name when that is
  // non-empty.
  std::string object_name = g.view_name;
  event::GestureResult result;
  // Without a handset id or a view id the engine is not called and result stays
  // default-constructed, so no value_changed document follows.
  if (g.handset_id && !g.view_id.empty()) {
    const handset::ElementInfo* info = model_.get_element_info(*g.handset_id, g.view_id);
    if (info != nullptr && !info->name.empty()) object_name = info->name;
    result = event::handle_panel_event(engine_, *g.handset_id, g.view_id, g.gesture, g.value);
  }
  if (g.handset_id) road_.send_gesture_result(*g.handset_id, sender, std::move(result.messages));
  // The documents leave after the panel messages.
  publish(g.handset_name, ui_document(g.handset_name, gesture_event(object_name, g.gesture, g.value), peer_ip), sender);
  // A second document, event "value_changed" carrying the engine's new UI state, follows the
  // gesture document when the engine reports one.
  if (result.new_ui_state) {
    publish(g.handset_name,
            ui_document(g.handset_name, gesture_event(object_name, "value_changed", json::Json(*result.new_ui_state)),
                        peer_ip),
            sender);
  }
}

void Core::publish(const std::string& name, json::Json doc, const std::optional<ClientId>& from) {
  // Only documents from a panel (from set) are logged, and only while info logging is on for the
  // gesture target.
  const bool log = from && logging::enabled(logging::Level::kInfo, kGestureLogTarget);
  // Nobody listens and nobody logs: the document would only be lost.
  if (!log && ui_events_.receiver_count() == 0) return;
  // Each lookup falls back to name itself when the model has no entry, so an unknown handset still
  // gets both UiEvent fields.
  const std::string* id = handset::find_in(model_.handset_ids_by_name, name);
  const std::string* topic_name = handset::find_in(model_.handset_names_by_id, name);
  // The document is dumped once here, and subscribers and the log line share this text.
  auto ev = std::make_shared<const UiEvent>(
      UiEvent{id != nullptr ? *id : name, topic_name != nullptr ? *topic_name : name, json::dump(doc)});
  if (log) {
    logging::write(logging::Level::kInfo, kGestureLogTarget, "panel ui.event",
                   {logging::field("client_id", panel_road::client_id_text(*from)), logging::field("evt", ev->text)});
  }
  // send returns false with no subscriber, which happens when the document was built only for the
  // log.
  std::ignore = ui_events_.send(std::move(ev));
}

void Core::apply_command(const std::string& handset_id, event::CollectedCommand command, const event::CommandLog& log) {
  // Every item changes the engine state before any message is built, so panels receive the
  // navigation messages and then the single delta, in that order.
  event::PanelOutputs outputs = event::apply_items(engine_, handset_id, std::move(command), log);
  for (event::PanelMessage& message : event::panel_messages(handset_id, std::move(outputs), log)) {
    road_.send(handset_id, std::move(message));
  }
}

json::Json Core::states(std::string_view handset_id) const { return engine_.state.get_all_states(handset_id); }

void Core::reset_states(std::span<const std::string> handset_ids) { engine_.state.clear_for_handsets(handset_ids); }

void Core::reset_all_states() { engine_.state.clear_all(); }

UiEventSubscription Core::subscribe_ui_events(boost::asio::any_io_executor executor) {
  return ui_events_.subscribe(std::move(executor));
}

}  // namespace pelmora::core

#include "connectors/mqtt/outbound.h"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "connectors/mqtt/connector.h"
#include "connectors/mqtt/log_target.h"
#include "connectors/mqtt/topics.h"
#include "logging/log.h"

namespace pelmora::connectors::mqtt {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string ui_event_name(const json::Json& doc, const handset::HandsetManager& handsets) {
  if (!doc.is_object()) return "unknown";
  auto ui = doc.find("UI");
  if (ui == doc.end() || !ui->is_object() || ui->empty()) return "unknown";
  const std::string& key = ui->items().begin().key();
  if (const auto* name = handset::find_in(handsets.handset_names_by_id, key)) return *name;
  return key;
}

WorkerHandle spawn_publish_task(asio::any_io_executor executor, MqttClient client, std::string prefix, QoS qos,
                                bool retain, std::shared_ptr<bus::EventBus> event_bus,
                                std::shared_ptr<const handset::HandsetManager> handsets, bus::SignalReceiver stop) {
  auto body = [client = std::move(client), prefix = std::move(prefix), qos, retain, event_bus = std::move(event_bus),
               handsets = std::move(handsets), stop = std::move(stop)]() mutable -> asio::awaitable<void> {
    auto rx = event_bus->ui_event_tx.subscribe();
    using Kind = bus::BroadcastResult<bus::UiEvent>::Kind;
    while (true) {
      auto r = rx.try_receive();
      if (r.kind == Kind::kEmpty) {
        auto first = co_await (stop.wait() || rx.wait());
        if (first.index() == 0) co_return;
        continue;
      }
      if (r.kind == Kind::kClosed) co_return;
      if (r.kind == Kind::kLagged) {
        PLOG_WARN(kOutboundTarget, "mqtt ui.event receiver lagged; dropping messages", logging::field("lagged", r.lagged));
        continue;
      }
      std::string topic = event_topic(prefix, ui_event_name(r.item->doc(), *handsets));
      bus::UiEventPtr doc = std::move(r.item);
      auto done = co_await (stop.wait() || client.publish(std::move(topic), qos, retain, std::move(doc)));
      if (done.index() == 0) co_return;
      const Status& st = std::get<1>(done);
      if (!st.ok()) {
        PLOG_WARN(kOutboundTarget, "mqtt publish ui.event failed", logging::field("error", st.error().message()));
      }
    }
  };
  return WorkerHandle::spawn(std::move(executor), std::move(body));
}

}  // namespace pelmora::connectors::mqtt

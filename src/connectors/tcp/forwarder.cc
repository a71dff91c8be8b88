/*
 * The ui.event forwarder of one connection, as a task joined separately. spawn_ui_event_forwarder
 * subscribes to the connector's broadcast, makes a stop signal and starts run_forwarder on the
 * given executor. It returns an EventForwarder that holds the signal sender and the join handle.
 * run_forwarder picks each document's handset from its first "UI" name. It checks the shared
 * subscription set under that set's lock and hands matching text plus a line feed to the writer
 * without waiting. shutdown sets the signal and then joins the task.
 */
#include "connectors/tcp/forwarder.h"

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bus/broadcast.h"
#include "bus/ui_event.h"
#include "connectors/tcp/log_target.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The handset a document is for: the first name under "UI", mapped to its
// id when it is a known handset name. None when "UI" is not a non-empty object.
std::optional<std::string> document_handset_id(const json::Json& doc, const handset::HandsetManager& handsets) {
  // Example: {"UI":{"kitchen":{…}}} gives the id mapped to "kitchen" if that name is known, else
  // "kitchen" itself. "First" means first in the object's iteration order.
  if (!doc.is_object()) return std::nullopt;
  auto ui = doc.find("UI");
  if (ui == doc.end() || !ui->is_object() || ui->empty()) return std::nullopt;
  const std::string& name = ui->begin().key();
  if (const auto* id = handset::find_in(handsets.handset_ids_by_name, name)) return *id;
  return name;
}

asio::awaitable<void> run_forwarder(bus::BroadcastReceiver<bus::UiEvent> rx, WriterHandle writer,
                                    bus::SignalReceiver stop, std::shared_ptr<const handset::HandsetManager> handsets,
                                    std::shared_ptr<SubscriptionSet> subscriptions) {
  using Kind = bus::BroadcastResult<bus::UiEvent>::Kind;
  for (;;) {
    // Stop is checked before every receive, so a set signal ends the task even while documents are
    // still queued.
    if (stop.is_set()) co_return;
    auto r = rx.try_receive();
    if (r.kind == Kind::kEmpty) {
      // Waits for the stop signal or a new document. Index 0 is the stop; otherwise the loop goes
      // back to try_receive.
      auto woke = co_await (stop.wait() || rx.wait());
      if (woke.index() == 0) co_return;
      continue;
    }
    if (r.kind == Kind::kClosed) co_return;
    // The receiver fell behind the broadcast and missed r.lagged documents. They are gone; it
    // carries on with the next one.
    if (r.kind == Kind::kLagged) {
      PLOG_WARN(kLogTarget, "tcp ui.event receiver lagged; dropping messages", logging::field("lagged", r.lagged));
      continue;
    }
    auto id = document_handset_id(r.item->doc(), *handsets);
    if (!id) continue;
    bool subscribed;
    {
      // The lock is held only for the lookup and released at the end of the block, before any
      // send.
      auto set = co_await subscriptions->lock();
      subscribed = set->contains(*id);
    }
    if (!subscribed) continue;
    PLOG_DEBUG(kLogTarget, "tcp forward ui.event to client", logging::field("handset_id", *id));
    OutboundFrame frame;
    frame.reserve(r.item->text().size() + 1);
    frame += r.item->text();
    frame.push_back('\n');
    // The send never waits. kClosed means the writer is gone, so the forwarder ends; full or timed
    // out drops just this document.
    switch (writer.try_send_event_frame(std::move(frame))) {
      case bus::SendStatus::kClosed:
        co_return;
      case bus::SendStatus::kFull:
      case bus::SendStatus::kTimedOut:
        PLOG_WARN(kLogTarget, "tcp writer event queue full; dropping ui.event for slow client",
                  logging::field("handset_id", *id));
        break;
      case bus::SendStatus::kSent:
        break;
    }
  }
}

}  // namespace

// Setting the signal first wakes the task's wait. A default-constructed forwarder has no task, so
// it returns at once.
asio::awaitable<void> EventForwarder::shutdown() {
  stop_.set();
  if (!join_.valid()) co_return;
  TaskEnd end = co_await join_.join();
  if (end.kind == TaskEnd::Kind::kFinished) {
    PLOG_DEBUG(kLogTarget, "tcp ui.event forwarder stopped");
  } else {
    std::string error = end.kind == TaskEnd::Kind::kCancelled ? "task was cancelled" : end.error;
    PLOG_WARN(kLogTarget, "tcp ui.event forwarder task failed", logging::field("error", error));
  }
}

// Subscribing before the task is spawned queues documents broadcast in between, instead of losing
// them.
EventForwarder spawn_ui_event_forwarder(const asio::any_io_executor& executor, const TcpConnector& connector,
                                        WriterHandle writer, std::shared_ptr<SubscriptionSet> subscriptions) {
  auto rx = connector.event_bus->ui_event_tx.subscribe();
  auto [stop_tx, stop_rx] = bus::make_signal();
  auto handsets = connector.handsets;
  auto body = run_forwarder(std::move(rx), std::move(writer), std::move(stop_rx), std::move(handsets),
                            std::move(subscriptions));
  auto join = JoinHandle::spawn(executor, std::move(body));
  return EventForwarder(std::move(stop_tx), std::move(join));
}

}  // namespace pelmora::connectors::tcp

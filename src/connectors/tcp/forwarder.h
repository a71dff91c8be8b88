// The ui.event forwarder of one controller connection: passes every ui.event
// document whose handset the connection subscribed to, unchanged, as one
// line to the connection's event queue. It never waits for room: a slow
// controller loses documents instead of slowing anyone down.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bus/signal.h"
#include "connectors/tcp/connector.h"
#include "connectors/tcp/session_store.h"
#include "connectors/tcp/task.h"
#include "connectors/tcp/writer.h"

namespace pelmora::connectors::tcp {

class EventForwarder {
 public:
  EventForwarder() = default;
  EventForwarder(bus::SignalSender stop, JoinHandle join) : stop_(std::move(stop)), join_(std::move(join)) {}
  EventForwarder(EventForwarder&&) noexcept = default;
  EventForwarder& operator=(EventForwarder&&) noexcept = default;

  // Stops the task and waits for it (no time limit); logs how it ended.
  boost::asio::awaitable<void> shutdown();

 private:
  bus::SignalSender stop_;
  JoinHandle join_;
};

// Subscribes to the broadcast now (earlier documents are never seen) and
// starts the task on `executor` (the connection's strand).
EventForwarder spawn_ui_event_forwarder(const boost::asio::any_io_executor& executor, const TcpConnector& connector,
                                        WriterHandle writer, std::shared_ptr<SubscriptionSet> subscriptions);

}  // namespace pelmora::connectors::tcp

/*
 * Implements the bus's receiving side and its two send paths. A ui.event document is wrapped in a
 * shared UiEvent only when the broadcast has a subscriber. A panel message goes into the shared
 * bounded channel: first without waiting, then by racing the send against a timer of
 * panel_send_timeout_. The one PanelReceiver, handed out once by take_panel_receiver, reads that
 * channel by polling, by waiting, or by waiting up to a deadline. Once the channel is closed, each
 * emit drops its message with a warning.
 */
#include "bus/event_bus.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"

namespace pelmora::bus {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "pelmora_server::bus";

// Shared by the closed-queue path and by a waiting send that completes with an error.
void warn_dropped(std::string_view msg_type) {
  PLOG_WARN(kLogTarget, "panel consumer dropped; panel message discarded", logging::field("msg_type", msg_type));
}

}  // namespace

std::optional<event::PanelMessage> PanelReceiver::try_receive() {
  std::optional<event::PanelMessage> out;
  // The handler runs only if a message or an error is ready. An empty channel or an error
  // completion leaves out empty.
  channel_->try_receive([&](boost::system::error_code ec, event::PanelMessage m) {
    if (!ec) out.emplace(std::move(m));
  });
  return out;
}

asio::awaitable<std::optional<event::PanelMessage>> PanelReceiver::receive() {
  // as_tuple hands errors back as values, so a closed channel yields nullopt instead of throwing.
  auto [ec, m] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(m);
}

asio::awaitable<std::optional<event::PanelMessage>> PanelReceiver::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  // Not `||`: that drops the result of a receive that completed while the
  // timer's completion was already on its way. The timer only asks the
  // receive to stop; a receive that got its message first keeps it. The
  // signal is shared, since the timer's handler may run after this returns.
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([stop](boost::system::error_code ec) {
    // An error here means the timer was cancelled. Only a real expiry asks the receive to stop.
    if (!ec) stop->emit(asio::cancellation_type::terminal);
  });
  auto [ec, m] = co_await channel_->async_receive(
      asio::bind_cancellation_slot(stop->slot(), asio::as_tuple(asio::use_awaitable)));
  // A timer still pending is cancelled, so its handler sees an error and emits nothing.
  timer.cancel();
  if (ec) co_return std::nullopt;
  co_return std::move(m);
}

EventBus::EventBus(asio::any_io_executor executor, std::chrono::steady_clock::duration panel_send_timeout)
    : ui_event_tx(kUiEventCapacity),
      panel_tx(std::make_shared<PanelChannel>(executor, kPanelCapacity)),
      panel_send_timeout_(panel_send_timeout) {}

bool EventBus::publish_ui_event(json::Json doc) {
  // Checked first so that the UiEvent, and the JSON text it writes, is not built when nobody
  // listens.
  if (ui_event_tx.receiver_count() == 0) return false;
  return ui_event_tx.send(std::make_shared<const UiEvent>(std::move(doc)));
}

std::optional<PanelReceiver> EventBus::take_panel_receiver() {
  if (panel_rx_taken_) return std::nullopt;
  panel_rx_taken_ = true;
  return PanelReceiver(panel_tx);
}

asio::awaitable<void> EventBus::emit_panel_message(event::PanelMessage message) {
  // Kept for the warnings, as the message moves into the queue.
  std::string msg_type(message.type());
  // A type that is empty is logged as "<unknown>".
  if (msg_type.empty()) msg_type = "<unknown>";
  if (!panel_tx->is_open()) co_return warn_dropped(msg_type);
  // There is room now, so no timer is needed.
  if (panel_tx->try_send(boost::system::error_code(), std::move(message))) co_return;

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, panel_send_timeout_);
  // Whichever finishes first wins and the other is cancelled: index 0 is the send, index 1 the
  // timer. When the timer wins, the message goes down with the cancelled send.
  auto outcome = co_await (panel_tx->async_send(boost::system::error_code(), std::move(message),
                                                asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) {
    auto [ec] = std::get<0>(outcome);
    // An error means the channel failed while the send waited for room, for example because the
    // receiver closed it.
    if (ec) warn_dropped(msg_type);
    co_return;
  }
  // duration_cast truncates, so a 1500 ms timeout is logged as 1.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(panel_send_timeout_).count();
  PLOG_WARN(kLogTarget, "panel send timed out; consumer stalled, message discarded",
            logging::field("msg_type", msg_type), logging::field("timeout_secs", secs));
}

}  // namespace pelmora::bus

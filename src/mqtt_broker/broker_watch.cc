#include "mqtt_broker/broker_watch.h"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora::mqtt_broker {

namespace asio = boost::asio;

// Shared with the pending receive's handler, which may still run after the
// watch is gone.
struct BrokerWatch::State {
  State(BrokerReports& r, asio::any_io_executor ex) : reports(r), wake(std::move(ex)) {}

  BrokerReports& reports;
  asio::steady_timer wake;          // a wait on it ends at each report
  asio::cancellation_signal stop;   // ends the pending receive
  std::optional<uint16_t> port;
  std::optional<Status> result;
  bool ended = false;
  bool receiving = false;
  bool finished = false;  // the watch is gone: the channel may be too
};

namespace {

void start_receive(const std::shared_ptr<BrokerWatch::State>& s) {
  s->receiving = true;
  s->reports.async_receive(asio::bind_cancellation_slot(
      s->stop.slot(),
      asio::bind_executor(s->wake.get_executor(), [s](boost::system::error_code ec, BrokerReport report) {
        s->receiving = false;
        if (s->finished) return;
        if (ec) {
          s->ended = true;  // closed: nothing more will come
        } else if (auto* listening = std::get_if<BrokerListening>(&report)) {
          s->port = listening->port;
        } else {
          s->result = std::move(std::get<Status>(report));
          s->ended = true;
        }
        s->wake.cancel();
        if (!s->ended) start_receive(s);
      })));
}

}  // namespace

BrokerWatch::BrokerWatch(BrokerReports& reports, asio::any_io_executor ex)
    : state_(std::make_shared<State>(reports, std::move(ex))) {
  start_receive(state_);
}

BrokerWatch::~BrokerWatch() {
  state_->finished = true;
  // No report matters any more, so the channel's state after a cancelled
  // receive does not either.
  if (state_->receiving) state_->stop.emit(asio::cancellation_type::terminal);
}

std::optional<uint16_t> BrokerWatch::port() const { return state_->port; }

std::optional<Status>& BrokerWatch::result() { return state_->result; }

bool BrokerWatch::ended() const { return state_->ended; }

asio::awaitable<bool> BrokerWatch::take_reports(Clock::time_point until) {
  State& s = *state_;
  while (!s.ended) {
    if (Clock::now() >= until) co_return false;
    s.wake.expires_at(until);
    // Ends at the time, at a report, or at a cancellation of ours.
    co_await s.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return true;
}

}  // namespace pelmora::mqtt_broker

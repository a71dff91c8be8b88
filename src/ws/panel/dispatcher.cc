#include "ws/panel/dispatcher.h"

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ws/panel/batcher.h"
#include "ws/transport/interval.h"

namespace pelmora::ws::panel {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// At most this many queued messages go into the clients' queues before the
// clients are woken.
constexpr size_t kMessagesPerRound = 64;

void deliver(hub::WsHub& hub, std::vector<Delivery>& out, hub::WakeList& wakes) {
  for (Delivery& d : out) {
    hub.send_to_handset(d.handset_id, hub::OutboundText(std::move(d.message_type), std::move(d.text)), &wakes);
  }
  out.clear();
}

}  // namespace

void flush_one(hub::WsHub& hub, const std::string& handset_id, std::vector<json::Json> deltas) {
  if (auto d = batch_delivery(handset_id, std::move(deltas))) {
    hub.send_to_handset(d->handset_id, hub::OutboundText(std::move(d->message_type), std::move(d->text)));
  }
}

asio::awaitable<void> panel_dispatcher(std::shared_ptr<hub::WsHub> hub, bus::EventBus::PanelReceiver rx,
                                       config::AppConfig config, asio::any_io_executor spread) {
  const bool batching = config.enable_delta_batch && config.delta_batch_ms != 0;
  PanelBatcher batcher(batching);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  transport::IntervalSchedule ticker(Clock::now(),
                                     transport::IntervalSchedule::period_at_least(config.delta_batch_ms, 1));
  std::minstd_rand rng(std::random_device{}());
  std::vector<Delivery> out;
  hub::WakeList wakes;

  for (;;) {
    const auto now = Clock::now();
    // With nothing pending a tick has nothing to do, so the task sleeps
    // until a message comes instead of waking every window; the ticks it
    // slept through are counted as taken.
    const bool ticking = batching && batcher.pending_handsets() > 0;
    if (batching && !ticking) ticker.skip_to(now);
    const bool tick_ready = ticking && ticker.due(now);
    const bool msg_ready = rx.size() > 0 || rx.is_ended();

    if (!tick_ready && !msg_ready) {
      if (ticking) {
        timer.expires_at(ticker.next_due());
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || rx.wait());
      } else {
        co_await rx.wait();
      }
      continue;
    }
    size_t taken = 1;
    if (tick_ready && (!msg_ready || (rng() & 1) != 0)) {
      ticker.take();
      batcher.on_tick(out);
      deliver(*hub, out, wakes);
    } else {
      // What the controllers queued meanwhile goes into the clients' queues
      // before any client is woken, so a woken writer seals all of it into
      // one write.
      taken = 0;
      while (taken < kMessagesPerRound) {
        std::optional<json::Json> msg = rx.try_receive();
        if (!msg) break;
        ++taken;
        batcher.on_message(std::move(*msg), out);
        deliver(*hub, out, wakes);
      }
      if (taken == 0 && rx.is_ended()) co_return;
    }
    // The first writers run right here, on this thread; a burst spreads
    // (see WakeList).
    wakes.wake_all(spread, taken);
  }
}

}  // namespace pelmora::ws::panel

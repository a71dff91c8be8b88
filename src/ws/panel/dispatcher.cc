#include "ws/panel/dispatcher.h"

#include <algorithm>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "ws/panel/batcher.h"
#include "ws/transport/interval.h"
#include "ws/transport/wake_event.h"

namespace pelmora::ws::panel {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "pelmora_server::ws::panel";

// At most this many queued messages go into the clients' queues before the
// clients are woken.
constexpr size_t kMessagesPerRound = 64;
// A round whose fan-out reaches no more clients than this is delivered on
// the thread that woke the dispatcher (usually a controller's, right after
// its line); a wider one moves to another thread, so the controller goes on
// reading and its next lines queue up for the following round.
constexpr size_t kLocalFanOut = 16;

// Where the dispatcher sleeps; shared with its doorbell's and timer's
// wake-ups, which find it gone once the dispatcher has ended.
struct Sleeper {
  transport::WakeEvent wake;
  bool timer_armed = false;
};

// Counts clients, not deliveries: a round's messages for one handset reach
// the same panels, whose writers take them in one go.
bool wide(const hub::WsHub& hub, const std::vector<Delivery>& out) {
  size_t reach = 0;
  for (auto d = out.begin(); d != out.end(); ++d) {
    const bool seen = std::any_of(out.begin(), d, [&](const Delivery& e) { return e.handset_id == d->handset_id; });
    if (seen) continue;
    reach += hub.attached_count(d->handset_id);
    if (reach > kLocalFanOut) return true;
  }
  return false;
}

void deliver(hub::WsHub& hub, std::vector<Delivery>& out, hub::WakeList& wakes) {
  for (Delivery& d : out) {
    hub.send_to_handset(d.handset_id, hub::OutboundText(std::move(d.message_type), std::move(d.text)), &wakes);
  }
  out.clear();
}

}  // namespace

asio::awaitable<void> panel_dispatcher(std::shared_ptr<hub::WsHub> hub, bus::EventBus::PanelReceiver rx,
                                       config::AppConfig config, asio::any_io_executor spread) {
  const std::shared_ptr<bus::Doorbell> doorbell = rx.doorbell();
  if (!doorbell) {
    PLOG_ERROR(kLogTarget, "panel dispatcher needs a queue with a doorbell");
    co_return;
  }
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  const bool batching = config.enable_delta_batch && config.delta_batch_ms != 0;
  PanelBatcher batcher(batching, transport::IntervalSchedule::period_at_least(config.delta_batch_ms, 1));

  auto sleeper = std::make_shared<Sleeper>();
  const std::weak_ptr<Sleeper> weak = sleeper;
  auto wake = [weak] {
    if (auto s = weak.lock()) s->wake.notify();
  };
  doorbell->wake_on(strand, wake);
  // One timer for every open window: windows close in the order they
  // opened, so it is armed for the oldest, and only while one is open.
  asio::steady_timer timer(strand);

  std::vector<Delivery> out;
  hub::WakeList wakes;
  bool on_waking_thread = true;
  for (;;) {
    size_t taken = 0;
    if (batching) batcher.flush_due(Clock::now(), out);
    // What the controllers queued meanwhile goes into the clients' queues
    // before any client is woken, so a woken writer seals all of it into
    // one write.
    while (taken < kMessagesPerRound) {
      std::optional<bus::PanelMessage> msg = rx.try_receive();
      if (!msg) break;
      ++taken;
      batcher.on_message(std::move(*msg), out);
    }
    if (!out.empty()) {
      if (on_waking_thread && wide(*hub, out)) {
        on_waking_thread = false;
        hub::WakeList::call_spread();
        co_await asio::post(spread, asio::use_awaitable);
      }
      deliver(*hub, out, wakes);
      // The first writers run right here, on this thread; a burst spreads
      // (see WakeList).
      wakes.wake_all(spread, std::max<size_t>(taken, 1));
      continue;
    }
    if (taken > 0) continue;
    if (rx.is_ended()) co_return;

    std::optional<Clock::time_point> deadline = batching ? batcher.next_deadline() : std::nullopt;
    if (deadline && *deadline <= Clock::now()) continue;
    if (deadline && !sleeper->timer_armed) {
      sleeper->timer_armed = true;
      timer.expires_at(*deadline);
      timer.async_wait([weak](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (!s) return;
        s->timer_armed = false;
        if (!ec) s->wake.notify();
      });
    }
    // Armed before the last look at the queue, so no message slips by.
    doorbell->arm();
    if (rx.readable()) {
      doorbell->disarm();
      continue;
    }
    if (!sleeper->wake.take_notified()) co_await sleeper->wake.async_wait(asio::use_awaitable);
    doorbell->disarm();
    on_waking_thread = true;
  }
}

}  // namespace pelmora::ws::panel

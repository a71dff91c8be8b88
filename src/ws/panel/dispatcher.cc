/*
 * Drives a PanelBatcher from the panel queue. Each round waits for one message, or until the
 * oldest batch window closes, then drains up to kMessagesPerRound messages without waiting. It
 * then flushes the batches now due and hands every resulting delivery to the outbox.
 */
#include "ws/panel/dispatcher.h"

#include <optional>
#include <utility>
#include <vector>


#include "ws/panel/batcher.h"
#include "ws/transport/interval.h"

namespace pelmora::ws::panel {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What the controllers queued meanwhile goes out in the same round, up to
// this many messages, so each panel's writer finds all of it at once.
constexpr size_t kMessagesPerRound = 64;

}  // namespace

asio::awaitable<void> panel_dispatcher(std::shared_ptr<PanelOutbox> outbox, bus::PanelReceiver rx,
                                       config::AppConfig config) {
  // Batching needs both the flag and a nonzero window; otherwise next_deadline is never consulted.
  const bool batching = config.enable_delta_batch && config.delta_batch_ms != 0;
  PanelBatcher batcher(batching, transport::IntervalSchedule::period_at_least(config.delta_batch_ms, 1));
  std::vector<Delivery> out;
  for (;;) {
    std::optional<Clock::time_point> closes = batching ? batcher.next_deadline() : std::nullopt;
    std::optional<event::PanelMessage> first;
    if (!closes) {
      first = co_await rx.receive();
      if (!first) co_return;
    } else if (*closes > Clock::now()) {
      first = co_await rx.receive_until(*closes);
      // A null result while the queue is still open means the deadline passed. A window that had
      // already closed skips the wait entirely.
      if (!first && !rx.is_open()) co_return;
    }
    if (first) batcher.on_message(std::move(*first), out);
    // taken starts at 1 to count the first message, so a round takes at most 64 even when the wait
    // timed out.
    for (size_t taken = 1; taken < kMessagesPerRound; ++taken) {
      std::optional<event::PanelMessage> more = rx.try_receive();
      if (!more) break;
      batcher.on_message(std::move(*more), out);
    }
    if (batching) batcher.flush_due(Clock::now(), out);
    for (Delivery& d : out) outbox->send(std::move(d));
    out.clear();
  }
}

}  // namespace pelmora::ws::panel

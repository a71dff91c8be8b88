/*
 * Runs a connection's worker coroutine on a strand of its own and tracks its end through a handle.
 * spawn starts the body and records the text of any exception it threw, then raises the done
 * signal. shutdown races that signal against a timer. When the timer wins, it emits terminal
 * cancellation on the strand and waits for the body to stop. All state sits in one shared State,
 * kept alive by the handle and by the completion handler alike.
 */
#include "connectors/mqtt/worker.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bus/signal.h"
#include "connectors/mqtt/log_target.h"
#include "logging/log.h"

namespace pelmora::connectors::mqtt {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Shared by handle copies and the body's completion handler, so it outlives whichever of them ends
// first.
struct WorkerHandle::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {
    auto [tx, rx] = bus::make_signal();
    done_tx = std::move(tx);
    done_rx = std::move(rx);
  }
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // used on the strand only
  bus::SignalSender done_tx;         // set on the strand when the body ends
  bus::SignalReceiver done_rx;
  std::mutex mu;
  std::optional<std::string> failure;  // guarded by mu
};

asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  // Strands over any_io_executor are peeled recursively; a strand over an io_context executor is
  // peeled once.
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return base_executor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

WorkerHandle WorkerHandle::spawn(asio::any_io_executor executor, Body body) {
  WorkerHandle h;
  // Strips any strand from the caller's executor, so the worker's strand is not nested inside its
  // parent's.
  h.state_ = std::make_shared<State>(base_executor(executor));
  auto state = h.state_;
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                   if (e) {
                     std::string what = "task failed";
                     // Rethrown only to read the message; an exception not derived from
                     // std::exception keeps "task failed".
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       what = ex.what();
                     } catch (...) {
                     }
                     std::lock_guard lock(state->mu);
                     state->failure = std::move(what);
                   }
                   // Set after the failure is stored, so a waiter that sees done and then locks mu
                   // finds the failure.
                   state->done_tx.set();
                 }));
  return h;
}

// A default-constructed handle, with no state, counts as finished.
bool WorkerHandle::finished() const { return !state_ || state_->done_rx.is_set(); }

asio::awaitable<void> WorkerHandle::shutdown(std::string_view label, std::chrono::steady_clock::duration limit) const {
  if (!state_) co_return;
  auto state = state_;
  std::string task(label);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever wait completes first wins, and the other is cancelled; index 0 means the body ended
  // in time.
  auto first = co_await (state->done_rx.wait() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(state->mu);
      failure = state->failure;
    }
    if (failure) {
      PLOG_WARN(kShutdownTarget, "mqtt task exited with error", logging::field("task", task),
                logging::field("error", *failure));
    }
    co_return;
  }
  PLOG_WARN(kShutdownTarget, "mqtt task shutdown timed out; aborting", logging::field("task", task));
  // Posted because cancel is only touched on the strand, and this coroutine may run elsewhere.
  asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  // After the abort, the wait has no limit.
  co_await state->done_rx.wait();
}

asio::awaitable<void> shutdown_task(const WorkerHandle& worker, std::string_view label,
                                    std::chrono::steady_clock::duration limit) {
  co_await worker.shutdown(label, limit);
}

}  // namespace pelmora::connectors::mqtt

/*
 * Runs a coroutine with co_spawn and tracks its end in a state shared by the handle and the
 * completion handler, so the state outlives whichever of them finishes first. The completion
 * handler records how the task ended, then sets a done signal. join and join_for wait on that
 * signal, and abort emits terminal cancellation through the slot bound at spawn.
 */
#include "connectors/tcp/task.h"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "bus/signal.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct JoinHandle::State {
  asio::cancellation_signal cancel;
  bus::SignalSender done_tx;
  bus::SignalReceiver done_rx;
  TaskEnd end;
};

JoinHandle JoinHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  JoinHandle h;
  h.state_ = std::make_shared<State>();
  auto [tx, rx] = bus::make_signal();
  h.state_->done_tx = std::move(tx);
  h.state_->done_rx = std::move(rx);
  auto state = h.state_;
  // A normal return leaves end at its default, kFinished; an operation_aborted error counts as
  // cancellation, and any other exception as failure with its message.
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       if (se.code() == asio::error::operation_aborted) {
                         state->end.kind = TaskEnd::Kind::kCancelled;
                       } else {
                         state->end = {TaskEnd::Kind::kFailed, se.what()};
                       }
                     } catch (const std::exception& ex) {
                       state->end = {TaskEnd::Kind::kFailed, ex.what()};
                     } catch (...) {
                       state->end = {TaskEnd::Kind::kFailed, "unknown failure"};
                     }
                   }
                   state->done_tx.set();
                 }));
  return h;
}

asio::awaitable<TaskEnd> JoinHandle::join() {
  auto state = state_;
  // A default-constructed handle has no task and reports kFinished at once.
  if (!state) co_return TaskEnd{};
  co_await state->done_rx.wait();
  co_return state->end;
}

asio::awaitable<std::optional<TaskEnd>> JoinHandle::join_for(std::chrono::steady_clock::duration limit) {
  auto state = state_;
  if (!state) co_return TaskEnd{};
  if (state->done_rx.is_set()) co_return state->end;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (state->done_rx.wait() || timer.async_wait(asio::use_awaitable));
  // The task is also taken as done when its signal is set even though the timer finished first.
  if (r.index() == 0 || state->done_rx.is_set()) co_return state->end;
  co_return std::nullopt;
}

void JoinHandle::abort() {
  // Once the end is recorded, no cancellation is emitted.
  if (state_ && !state_->done_rx.is_set()) state_->cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace pelmora::connectors::tcp

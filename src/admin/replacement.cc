/*
 * Implements the replacement turn, the Activation finish flag and the restart-then-settle
 * sequence. The lock is passed as a token: taking the turn receives it, and the turn's destructor
 * sends it back.
 */
#include "admin/replacement.h"

#include <boost/asio/use_awaitable.hpp>

#include "admin/restart_runner.h"

namespace pelmora::admin {

boost::asio::awaitable<std::variant<ReplacementTurn, AppError>> take_replacement_turn(AppState state,
                                                                                      const ClientPresence& client) {
  co_await state.replacement_lock->async_receive(boost::asio::use_awaitable);
  // The turn is built before the presence check, so the early 503 still hands the lock on through
  // its destructor.
  ReplacementTurn turn(state.replacement_lock);
  if (!client.connected()) {
    co_return AppError{Error("client went away while waiting for the replacement lock"), 503};
  }
  co_return std::move(turn);
}

Activation::~Activation() {
  // An Activation dropped unfinished rolls back, and its Status is discarded.
  if (!finished_) (void)rollback_();
}

Status Activation::commit() {
  // finished_ is set before the call, so a failing commit is not followed by a rollback when the
  // Activation is destroyed.
  finished_ = true;
  return commit_();
}

Status Activation::rollback() {
  finished_ = true;
  return rollback_();
}

boost::asio::awaitable<std::optional<AppError>> restart_then_settle(AppState state,
                                                                    std::shared_ptr<Activation> activation,
                                                                    std::optional<RestartCommand> cmd,
                                                                    std::chrono::milliseconds limit, std::string what) {
  std::optional<AppError> failure = co_await run_configured_restart(*state.pools, std::move(cmd), limit);
  // On a failed restart the rollback decides the answer. A failed rollback replaces the restart
  // error, while a successful one returns the restart error itself.
  if (failure) {
    // The pool job holds its own shared_ptr, so the Activation outlives this coroutine if the job
    // is still running.
    auto job = [activation]() -> Status { return activation->rollback(); };
    auto [lost, rolled] = co_await run_blocking(state.pools->blocking, std::move(job));
    if (lost) co_return AppError::internal(Error(what + " rollback join error: " + join_failure_text(lost)));
    if (!rolled.ok()) {
      co_return AppError::internal(Error(what + " apply failed and rollback failed: " + rolled.error().message()));
    }
    co_return failure;
  }
  auto job = [activation]() -> Status { return activation->commit(); };
  auto [lost, committed] = co_await run_blocking(state.pools->blocking, std::move(job));
  if (lost) co_return AppError::internal(Error(what + " commit join error: " + join_failure_text(lost)));
  if (!committed.ok()) co_return AppError::internal(std::move(committed).error());
  co_return std::nullopt;
}

}  // namespace pelmora::admin

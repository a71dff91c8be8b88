// An end the gateway brings about itself (a shutdown aborting a connector,
// a connection's end stopping its helpers) is not a failure. The one sure
// sign of it is that the coroutine's cancellation was requested; whatever
// the cancellation then surfaces as (operation_aborted, a cancelled channel,
// the combined exception of an awaitable operator) is not logged.
#pragma once

#include <exception>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.h"

namespace pelmora::logging {

// Whether the calling coroutine's cancellation has been requested.
inline boost::asio::awaitable<bool> cancellation_requested() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// The text of an exception for the `error` field.
std::string exception_text(const std::exception_ptr& e);

// Runs `task` and ends as it ends; a throw is first logged at WARN as
// `message` with the field `error`, unless cancellation was requested.
// `target` and `message` must outlive the task (string literals).
template <class T>
boost::asio::awaitable<T> warn_unless_cancelled(boost::asio::awaitable<T> task, std::string_view target,
                                                std::string_view message) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!co_await cancellation_requested()) PLOG_WARN(target, message, field("error", exception_text(failure)));
  std::rethrow_exception(failure);
}

}  // namespace pelmora::logging

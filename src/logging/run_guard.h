// The last guard of a run loop. A handler can throw from inside a library's
// composed operation, outside every coroutine's try/catch, and the exception
// then leaves io_context::run(). Here it is logged and the loop goes on
// (Asio allows run() to be called again after a handler threw): the task
// that owned the handler loses it, its coroutine frames are destroyed (which
// closes its sockets), and every other task keeps running.
#pragma once

#include <cstddef>
#include <exception>
#include <string_view>

namespace pelmora::logging {

// Logs, as an error, the exception that ended a task or a handler; nothing
// for a null one.
void log_exception(std::string_view target, std::string_view message, std::exception_ptr e);

// Runs an io_context on the calling thread until it is stopped or out of work.
template <class Context>
void run_guarded(Context& context, std::string_view target) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      log_exception(target, "handler failed; the run loop goes on", std::current_exception());
    }
  }
}

// One step of a hand-driven loop (run_one, run_one_until, ...): what the
// step returns, or 1 (one handler ran) when a handler threw.
template <class Step>
std::size_t step_guarded(std::string_view target, Step step) {
  try {
    return step();
  } catch (...) {
    log_exception(target, "handler failed; the run loop goes on", std::current_exception());
    return 1;
  }
}

}  // namespace pelmora::logging

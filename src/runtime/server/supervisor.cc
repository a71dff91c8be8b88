/*
 * Runs connector tasks as detached coroutines, each with its own cancellation signal. Each task
 * that ends on its own posts a TransportTaskExit to a shared channel, which wait_for_exit reads. A
 * task aborted through abort_all posts nothing. The channel is held through a shared pointer
 * copied into every task body, so a task can still post after the supervisor object is gone.
 */
#include "runtime/server/supervisor.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "logging/task_end.h"
#include "runtime/log_target.h"

namespace pelmora::runtime::server {

namespace asio = boost::asio;

// Exits wait here until wait_for_exit takes them. The one receive is only
// ever cancelled when the main wait ends, after which nothing reads again.
struct TransportSupervisor::Shared {
  // The channel buffers up to 1024 exits, so a task's try_send succeeds with no receiver waiting;
  // once the buffer is full, try_send returns false.
  explicit Shared(asio::any_io_executor ex) : exits(ex, 1024) {}
  asio::experimental::channel<void(boost::system::error_code, TransportTaskExit)> exits;
};

Error TransportTaskExit::into_result() && {
  std::string endpoint = host + ":" + std::to_string(port);
  std::string head = std::string(kind) + " transport `" + connector_id + "` on " + endpoint;
  if (error) return std::move(*error).context(head + " failed");
  return Error(head + " exited unexpectedly");
}

TransportSupervisor::TransportSupervisor(asio::any_io_executor executor)
    : executor_(executor), shared_(std::make_shared<Shared>(executor)) {}

TransportSupervisor::~TransportSupervisor() { abort_all(); }

size_t TransportSupervisor::size() const { return tasks_.size(); }

void TransportSupervisor::spawn_task(std::string_view kind, std::string connector_id, std::string host, uint16_t port,
                                     Run run) {
  auto shared = shared_;
  auto control = std::make_shared<Control>();
  // Everything is captured by value, the channel and control block included, so the coroutine
  // never touches the supervisor object itself.
  auto body = [shared, control, kind, connector_id, host, port, run = std::move(run)]() -> asio::awaitable<void> {
    // The guard sets finished on every way out of the body, the early return after cancellation
    // included, so abort_all never emits to a handler that is gone.
    struct MarkFinished {
      Control& c;
      ~MarkFinished() { c.finished = true; }
    } mark{*control};
    TransportTaskExit exit{connector_id, kind, host, port, std::nullopt};
    try {
      Status st = co_await run();
      if (!st.ok()) exit.error = std::move(st).error();
    } catch (...) {
      exit.error = Error("transport task panicked");
    }
    // An aborted task's end, however it came, is not an exit.
    if (co_await logging::cancellation_requested()) co_return;
    if (exit.error) {
      PLOG_ERROR(kServerTarget, "connector task failed", logging::field("connector_id", exit.connector_id),
                 logging::field("kind", exit.kind), logging::field("host", exit.host), logging::field("port", exit.port),
                 logging::field("error", exit.error->message()));
    } else {
      PLOG_WARN(kServerTarget, "connector task exited", logging::field("connector_id", exit.connector_id),
                logging::field("kind", exit.kind), logging::field("host", exit.host), logging::field("port", exit.port));
    }
    shared->exits.try_send(boost::system::error_code(), std::move(exit));
  };
  // Binding this task's own slot lets abort_all cancel it without affecting the other tasks.
  asio::co_spawn(executor_, std::move(body), asio::bind_cancellation_slot(control->cancel.slot(), asio::detached));
  tasks_.push_back(std::move(control));
}

asio::awaitable<Error> TransportSupervisor::wait_for_exit() {
  // An empty set never resolves: no sender ever fills the channel.
  auto shared = shared_;
  // Only the first exit is taken, because the main wait awaits this once.
  TransportTaskExit exit = co_await shared->exits.async_receive(asio::use_awaitable);
  co_return std::move(exit).into_result();
}

void TransportSupervisor::abort_all() {
  for (const auto& control : tasks_) {
    // These flags keep the rule that each signal is emitted at most once and never after its task
    // ended.
    if (control->finished || control->cancelled) continue;
    control->cancelled = true;
    control->cancel.emit(asio::cancellation_type::terminal);
  }
}

}  // namespace pelmora::runtime::server

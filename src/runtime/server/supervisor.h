// TransportSupervisor: the set of running connector tasks. Every end of a
// connector task is recorded as a TransportTaskExit and ends the gateway;
// releasing the supervisor aborts the tasks still running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/error.h"

namespace pelmora::runtime::server {

// How one connector task ended.
struct TransportTaskExit {
  std::string connector_id;
  std::string_view kind;  // "tcp" or "mqtt"
  std::string host;
  uint16_t port = 0;
  std::optional<Error> error;

  // The error that ends the gateway; never success.
  Error into_result() &&;
};

class TransportSupervisor {
 public:
  using Run = std::function<boost::asio::awaitable<Status>()>;

  explicit TransportSupervisor(boost::asio::any_io_executor executor);
  ~TransportSupervisor();
  TransportSupervisor(const TransportSupervisor&) = delete;
  TransportSupervisor& operator=(const TransportSupervisor&) = delete;

  // Spawns the connector's run at once as a task of the set.
  void spawn_task(std::string_view kind, std::string connector_id, std::string host, uint16_t port, Run run);

  // Resolves with the error of the first task that ends; never resolves
  // while the set is empty.
  boost::asio::awaitable<Error> wait_for_exit();

  // Asks every task to stop at its next suspension point; returns at once.
  void abort_all();

  size_t size() const;

 private:
  struct Shared;
  // A signal is emitted at most once and never after the task finished:
  // its handler is gone by then.
  struct Control {
    boost::asio::cancellation_signal cancel;
    bool finished = false;
    bool cancelled = false;
  };

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<Control>> tasks_;
};

}  // namespace pelmora::runtime::server

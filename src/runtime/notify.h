// ServiceNotifier: tells the service manager that start-up is done, that the
// gateway is still alive and that it is shutting down, as datagrams to the
// socket that NOTIFY_SOCKET names (a path, or an abstract address written
// with a leading "@"). Without that variable every call does nothing, so a
// gateway started by hand behaves as before.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace pelmora::runtime {

class ServiceNotifier {
 public:
  // Disabled: sends nothing.
  ServiceNotifier() = default;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once. A malformed
  // value disables what it concerns rather than failing start-up.
  static ServiceNotifier from_environment();

  bool enabled() const { return address_len_ > 0; }

  // One datagram, best effort: the manager going away must not stop us.
  void send(std::string_view state) const;
  void ready() const { send("READY=1"); }
  void stopping() const;

  // Sends WATCHDOG=1 at half the watchdog period until stopping() on any
  // copy. It runs as a timer on the caller's executor, so a runtime that is
  // stuck stops beating and the manager kills it. Returns at once without a
  // watchdog.
  static boost::asio::awaitable<void> keep_alive(ServiceNotifier notifier);

 private:
  sockaddr_un address_{};
  socklen_t address_len_ = 0;
  // The period within which the manager wants to hear WATCHDOG=1; none when
  // it asks for no watchdog (or asks it of another process).
  std::optional<std::chrono::microseconds> watchdog_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace pelmora::runtime

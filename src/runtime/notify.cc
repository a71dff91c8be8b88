/*
 * Speaks the service manager's datagram notification protocol. from_environment reads the socket
 * address from NOTIFY_SOCKET, and it takes the watchdog interval only when a socket was found.
 * send opens a new datagram socket for each message and ignores any failure. keep_alive sends
 * WATCHDOG=1 at half the interval. It stops once stopping() has set the stop flag, which the copy
 * of the notifier that keep_alive holds reaches through the same pointer.
 */
#include "runtime/notify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora::runtime {

namespace {

// A decimal number that is the whole text, or none.
template <typename T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  // from_chars takes no leading blank or plus sign, and the end check rejects trailing text: "12x"
  // gives none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

ServiceNotifier ServiceNotifier::from_environment() {
  ServiceNotifier n;
  auto socket = env("NOTIFY_SOCKET");
  // Only the two forms a local manager uses; the name must fit sun_path
  // with room for the terminating byte of a path.
  if (socket && socket->size() >= 2 && socket->size() < sizeof(n.address_.sun_path) &&
      (socket->front() == '/' || socket->front() == '@')) {
    n.address_.sun_family = AF_UNIX;
    std::memcpy(n.address_.sun_path, socket->data(), socket->size());
    // A leading '@' is the abstract form: the first byte becomes NUL and the length counts exactly
    // the name, e.g. "@ab" adds 3; a path form adds one more for its terminating NUL.
    if (socket->front() == '@') {
      n.address_.sun_path[0] = '\0';
      n.address_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket->size());
    } else {
      n.address_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket->size() + 1);
    }
  }
  if (!n.enabled()) return n;

  auto usec = env("WATCHDOG_USEC");
  auto usec_value = usec ? whole_number<uint64_t>(*usec) : std::nullopt;
  // Zero means no watchdog; the INT64_MAX bound keeps the cast to int64_t in range.
  if (usec_value && *usec_value > 0 && *usec_value <= uint64_t(INT64_MAX)) {
    // The variable may have been meant for the process that started us.
    auto pid = env("WATCHDOG_PID");
    auto pid_value = pid ? whole_number<pid_t>(*pid) : std::nullopt;
    // A missing WATCHDOG_PID accepts the interval; a present one that fails to parse or names
    // another process leaves the watchdog off.
    if (!pid || (pid_value && *pid_value == ::getpid()))
      n.watchdog_ = std::chrono::microseconds(static_cast<int64_t>(*usec_value));
  }
  return n;
}

void ServiceNotifier::send(std::string_view state) const {
  if (!enabled()) return;
  // A non-blocking socket means a send never waits; SOCK_CLOEXEC keeps it out of child processes.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_),
                 address_len_);
  ::close(fd);
}

void ServiceNotifier::stopping() const {
  // The flag is set first, so keep_alive ends its loop at its next wake.
  stopped_->store(true);
  send("STOPPING=1");
}

boost::asio::awaitable<void> ServiceNotifier::keep_alive(ServiceNotifier notifier) {
  if (!notifier.enabled() || !notifier.watchdog_) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // For example, WATCHDOG_USEC=30000000 gives a 15 s period; 1500 gives 750 µs, raised to the 1 ms
  // floor.
  const auto period = std::max(*notifier.watchdog_ / 2, std::chrono::microseconds(1000));
  while (!notifier.stopped_->load()) {
    notifier.send("WATCHDOG=1");
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace pelmora::runtime

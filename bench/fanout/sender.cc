/*
 * Sends the run's lines from one blocking loopback socket. connect_blocking opens the socket and
 * send_lines writes through it, either paced through pace_lines or back to back in chunks of eight
 * lines. In both modes each line's time goes into the Schedule before its bytes are written, so
 * receivers can work out latency from it.
 */
#include "fanout/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace fanout {

int connect_blocking(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On connect failure the socket is closed and -1 is returned.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of raising SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0, or any error other than EINTR, is taken as the peer being gone.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int64_t pace_lines(Schedule& schedule, double rate, const std::function<bool(size_t)>& step) {
  const size_t total = schedule.lines();
  const int64_t start = now_ns();
  const double step_ns = rate > 0 ? 1e9 / rate : 0;
  for (size_t k = 0; k < total; ++k) {
    const int64_t due = start + static_cast<int64_t>(step_ns * static_cast<double>(k));
    int64_t now = now_ns();
    if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    // The stamp is taken after the sleep and before step writes, so it records when the line
    // actually went out.
    schedule.sent_ns[k].store(now_ns(), std::memory_order_relaxed);
    if (!step(k)) return 0;
  }
  return start;
}

int64_t send_lines(int fd, Schedule& schedule, double rate, const std::function<std::string(size_t)>& line) {
  const size_t total = schedule.lines();
  if (rate > 0) return pace_lines(schedule, rate, [&](size_t k) { return write_all(fd, line(k)); });
  const int64_t start = now_ns();
  // As fast as flow allows: a few lines per write, stamped just before it.
  constexpr size_t kChunk = 8;
  std::string bytes;
  for (size_t k = 0; k < total; k += kChunk) {
    bytes.clear();
    const size_t end = std::min(total, k + kChunk);
    // The chunk's bytes are built first, so the timestamp below leaves out the cost of formatting.
    for (size_t i = k; i < end; ++i) bytes += line(i);
    const int64_t t = now_ns();
    // All lines of a chunk share one timestamp, taken just before the single write.
    for (size_t i = k; i < end; ++i) schedule.sent_ns[i].store(t, std::memory_order_relaxed);
    if (!write_all(fd, bytes)) return 0;
  }
  return start;
}

}  // namespace fanout

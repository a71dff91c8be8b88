/*
 * Turns PeerTimeouts into socket options. set_peer_timeouts always sets TCP_USER_TIMEOUT and sets
 * the keepalive options only when idle is positive, clamping each value into the kernel's range
 * and stopping at the first option that fails. The controller's bounds add up to 15 + 5 × 3 = 30 s
 * without an answer.
 */
#include "net/peer_timeouts.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace pelmora::net {

namespace {

constexpr std::chrono::seconds kControllerIdle{15};
constexpr std::chrono::seconds kControllerInterval{5};
constexpr int kControllerProbes = 3;

int option_ms(std::chrono::milliseconds d) {
  // Negative durations become 0 and anything past INT_MAX ms is capped.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, INT_MAX));
}

int option_s(std::chrono::seconds d) {
  // The kernel takes at most 32767 s for the keepalive times.
  return static_cast<int>(std::clamp<std::chrono::seconds::rep>(d.count(), 1, 32767));
}

Status set(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return Error::from_errno(errno).context("set peer timeouts");
  }
  return Status::success();
}

}  // namespace

PeerTimeouts panel_peer_timeouts(std::chrono::milliseconds heartbeat) {
  return {.unacknowledged = heartbeat};
}

PeerTimeouts controller_peer_timeouts() {
  return {.unacknowledged = kControllerIdle + kControllerInterval * kControllerProbes,
          .idle = kControllerIdle,
          .interval = kControllerInterval,
          .probes = kControllerProbes};
}

Status set_peer_timeouts(int fd, const PeerTimeouts& t) {
  if (Status st = set(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, option_ms(t.unacknowledged)); !st.ok()) return st;
  // Zero or negative idle sets no keepalive options and leaves SO_KEEPALIVE as it was.
  if (t.idle.count() <= 0) return Status::success();
  if (Status st = set(fd, IPPROTO_TCP, TCP_KEEPIDLE, option_s(t.idle)); !st.ok()) return st;
  if (Status st = set(fd, IPPROTO_TCP, TCP_KEEPINTVL, option_s(t.interval)); !st.ok()) return st;
  // Probe counts are kept within 1 to 127.
  if (Status st = set(fd, IPPROTO_TCP, TCP_KEEPCNT, std::clamp(t.probes, 1, 127)); !st.ok()) return st;
  // Keepalive is switched on last, once its timings are in place.
  return set(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
}

}  // namespace pelmora::net

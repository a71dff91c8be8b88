// Peer timeouts: how long a connection stays open once its peer has gone
// without a word. A tablet whose Wi-Fi drops, or a controller behind a
// switch that reboots, sends no FIN and no reset; left alone, its socket
// lives until the kernel's retransmission limit (about 15 minutes) while
// everything written to it waits in the send buffer. With these bounds the
// kernel fails the socket instead: the connection's pending read ends with
// an error and the connection closes as after any other end.
#pragma once

#include <chrono>

#include "common/error.h"

namespace pelmora::net {

struct PeerTimeouts {
  // TCP_USER_TIMEOUT: how long written data may stay unacknowledged.
  std::chrono::milliseconds unacknowledged{0};
  // Keepalive: the first probe after this much silence, then one per
  // interval. Zero idle sends no probes. With `unacknowledged` set, the
  // kernel gives up once that much time has passed without an answer.
  std::chrono::seconds idle{0};
  std::chrono::seconds interval{0};
  int probes = 0;
};

// A panel connection is pinged every `heartbeat` (the period in use), so
// within one period of its peer's going there is data in flight; one more
// period without an acknowledgement ends it. The kernel may overrun that
// by part of a period once the peer's address stops resolving (the errors
// reported back reset its retransmission timer): a vanished panel is
// noticed within three heartbeat periods (90 s by default).
PeerTimeouts panel_peer_timeouts(std::chrono::milliseconds heartbeat);

// A controller connection may carry nothing for hours: it is probed after
// 15 s of silence and every 5 s after, and 30 s without any answer (to the
// probes or to data written to it) end it; within 60 s even with the
// overrun above.
PeerTimeouts controller_peer_timeouts();

// Sets `timeouts` on the connected TCP socket `fd`. Errors: "set peer
// timeouts" around the system's.
Status set_peer_timeouts(int fd, const PeerTimeouts& timeouts);

}  // namespace pelmora::net

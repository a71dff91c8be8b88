/*
 * Peeks one byte without blocking or consuming it, to tell a closed or reset peer from a live one.
 */
#include "http/peer.h"

#include <sys/socket.h>

#include <cerrno>

namespace pelmora::http {

bool peer_gone(int fd) {
  char byte;
  for (;;) {
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;  // the peer's end of stream
    if (errno == EINTR) continue;
    // EAGAIN means open with nothing to read; any other error counts as gone.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace pelmora::http

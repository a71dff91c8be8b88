#include "admin/client_presence.h"

#include <sys/socket.h>

#include <cerrno>

namespace pelmora::admin {

bool SocketPresence::connected() const {
  char byte;
  for (;;) {
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) return false;  // the peer's end of stream
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace pelmora::admin

/*
 * Reports the client gone when http::peer_gone says so for the socket.
 */
#include "admin/client_presence.h"

#include "http/peer.h"

namespace pelmora::admin {

bool SocketPresence::connected() const { return !http::peer_gone(fd_); }

}  // namespace pelmora::admin

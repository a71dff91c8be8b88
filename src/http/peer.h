// Whether the client at the other end of a connected socket is gone.
#pragma once

namespace pelmora::http {

// True once the peer has closed or reset the connection: a peek that
// neither blocks nor consumes. Bytes of a next request waiting to be read
// count as connected.
bool peer_gone(int fd);

}  // namespace pelmora::http

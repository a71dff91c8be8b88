// Whether the client of a request is still connected. The replacement
// routes ask once the replacement lock is theirs, so a request whose client
// went away while it waited replaces nothing. The connection serving the
// request provides it.
#pragma once

namespace pelmora::admin {

class ClientPresence {
 public:
  virtual ~ClientPresence() = default;
  virtual bool connected() const = 0;
};

// For a connected stream socket: false once the peer has closed or reset
// it. A peek that neither blocks nor consumes; bytes of a next request
// waiting to be read count as connected.
class SocketPresence final : public ClientPresence {
 public:
  explicit SocketPresence(int fd) : fd_(fd) {}
  bool connected() const override;

 private:
  int fd_;
};

}  // namespace pelmora::admin

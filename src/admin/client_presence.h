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

}  // namespace pelmora::admin

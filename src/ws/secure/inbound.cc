/*
 * Forwards an incoming frame's text and the encryption requirement to the session's opening.
 */
#include "ws/secure/inbound.h"

namespace pelmora::ws::secure {

std::optional<std::string> decrypt_inbound(SecureSession& session, std::string_view text, bool encryption_required) {
  return session.open(text, encryption_required);
}

}  // namespace pelmora::ws::secure

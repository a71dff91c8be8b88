/*
 * Chooses between plain and sealed frame text for outgoing messages. With secure mode off or no
 * session, the text passes through unchanged; otherwise the session seals it under its next send
 * number.
 */
#include "ws/secure/outbound.h"

namespace pelmora::ws::secure {

Result<std::string> build_json_text_message(bool secure_enabled, SecureSession* session,
                                            std::string_view message_type, std::string_view text) {
  if (!secure_enabled || session == nullptr) return std::string(text);
  return session->seal(message_type, text);
}

Status append_json_text_message(bool secure_enabled, SecureSession* session, std::string_view message_type,
                                std::string_view text, std::string& out) {
  if (!secure_enabled || session == nullptr) {
    out.append(text);
    return Status::success();
  }
  return session->seal_into(message_type, text, out);
}

}  // namespace pelmora::ws::secure

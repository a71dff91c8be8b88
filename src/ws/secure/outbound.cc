#include "ws/secure/outbound.h"

namespace pelmora::ws::secure {

Result<std::string> build_json_text_message(bool secure_enabled, SecureSession* session,
                                            std::string_view message_type, std::string_view text) {
  if (!secure_enabled || session == nullptr) return std::string(text);
  return session->seal(message_type, text);
}

}  // namespace pelmora::ws::secure

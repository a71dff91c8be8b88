// The frame text the connection loop sends for one outgoing message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ws/secure/session.h"

namespace pelmora::ws::secure {

// The text unchanged when secure_enabled is false or session is null;
// otherwise the sealed envelope (advancing the session's tx_seq). Errors as
// SecureSession::seal.
Result<std::string> build_json_text_message(bool secure_enabled, SecureSession* session,
                                            std::string_view message_type, std::string_view text);

// The same for the optional session a connection holds.
inline Result<std::string> build_json_text_message(bool secure_enabled, std::optional<SecureSession>& session,
                                                   std::string_view message_type, std::string_view text) {
  return build_json_text_message(secure_enabled, session ? &*session : nullptr, message_type, text);
}

// The same frame text appended to `out`, for a writer that gathers several
// messages into one buffer; nothing is appended on failure.
Status append_json_text_message(bool secure_enabled, SecureSession* session, std::string_view message_type,
                                std::string_view text, std::string& out);

}  // namespace pelmora::ws::secure

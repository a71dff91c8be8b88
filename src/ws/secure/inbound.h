// Opening the text of an incoming frame once a session exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ws/secure/session.h"

namespace pelmora::ws::secure {

// The plaintext for the request router, or none when the message is dropped
// (not an envelope while encryption is required, wrong or replayed sequence
// number, bad Base64, wrong IV length, additional data that does not match,
// failed authentication, plaintext that is not UTF-8). Nothing is logged.
// Without required encryption, a text that is not an envelope is returned
// unchanged.
std::optional<std::string> decrypt_inbound(SecureSession& session, std::string_view text,
                                           bool encryption_required);

}  // namespace pelmora::ws::secure

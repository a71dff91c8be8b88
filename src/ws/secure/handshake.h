// Opening a panel secure session: the client hello, the signed transcript
// and the server hello.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ws/secure/kdf.h"
#include "ws/secure/server_ctx.h"
#include "ws/secure/session.h"

namespace pelmora::ws::secure {

// The server hello's key that carries the identity document.
inline constexpr std::string_view kIdentityKey = "identity";

// The two fields of a valid client hello, decoded.
struct ClientHello {
  PublicKey c_pub{};
  Nonce nonce_c{};
};

// A JSON object with "type" "client_hello", "c_pub" (32 bytes) and "nonceC"
// (16 bytes) in strict Base64; other keys are ignored. None otherwise.
std::optional<ClientHello> parse_client_hello(std::string_view text);

// "PM-WSv1" | nonceC | nonceS | c_pub | s_pub | identifier bytes.
std::string build_transcript(const Nonce& nonce_c, const Nonce& nonce_s, const PublicKey& c_pub,
                             const PublicKey& s_pub, std::string_view identifier);

struct Handshake {
  SecureSession session;
  std::string server_hello;
};

// Answers a parsed hello with the given ephemeral key and server nonce. None
// when the key exchange fails (a low-order client key) or signing fails.
std::optional<Handshake> accept_client_hello(const ClientHello& hello, const SecureServerCtx& ctx,
                                             EphemeralKey ephemeral, const Nonce& nonce_s);

// The new session and the server hello text for a client text, or none when
// the text is not a valid client hello (a hello with a low-order key counts
// as none). Fresh ephemeral key and nonce per call; logs nothing.
std::optional<Handshake> try_handshake(std::string_view client_text, const SecureServerCtx& ctx);

}  // namespace pelmora::ws::secure

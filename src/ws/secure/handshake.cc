/*
 * Turns a client hello text into a session and a signed server hello. try_handshake parses the
 * hello, draws a fresh X25519 key and server nonce, and passes them to accept_client_hello.
 * accept_client_hello derives both direction keys, signs a transcript of the label, nonces, public
 * keys and device identifier with the device key, and writes the server hello JSON. Every failure
 * becomes none, so a caller cannot tell a malformed hello from a refused key.
 */
#include "ws/secure/handshake.h"

#include <algorithm>

#include "common/json.h"
#include "ws/secure/base64.h"
#include "ws/secure/random.h"

namespace pelmora::ws::secure {
namespace {

// A missing or non-string field gives an empty view, which then fails the exact-length check in
// decode_exact like any other bad value.
std::string_view string_or_empty(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Writes out only when the strict decode yields exactly N bytes: a 32-byte key takes 44 Base64
// characters, and a 16-byte nonce takes 24.
template <size_t N>
bool decode_exact(std::string_view b64, std::array<uint8_t, N>& out) {
  auto bytes = base64_decode(b64);
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(out.data()));
  return true;
}

// A view over the array's own bytes, valid only while the array lives.
template <size_t N>
std::string_view as_bytes(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

}  // namespace

std::optional<ClientHello> parse_client_hello(std::string_view text) {
  auto parsed = json::parse(text, {.reject_duplicate_keys = false});
  if (!parsed) return std::nullopt;
  const json::Json& v = parsed.value();
  if (!v.is_object()) return std::nullopt;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string() || type->get_ref<const std::string&>() != "client_hello") {
    return std::nullopt;
  }
  ClientHello hello;
  // Decoding order matters only for which error comes first; either makes no hello.
  if (!decode_exact(string_or_empty(v, "c_pub"), hello.c_pub)) return std::nullopt;
  if (!decode_exact(string_or_empty(v, "nonceC"), hello.nonce_c)) return std::nullopt;
  return hello;
}

std::string build_transcript(const Nonce& nonce_c, const Nonce& nonce_s, const PublicKey& c_pub,
                             const PublicKey& s_pub, std::string_view identifier) {
  std::string t;
  // The 7-byte label, two 16-byte nonces and two 32-byte keys make 103 bytes plus the identifier,
  // so identifier "dev1" gives 107.
  t.reserve(kProtocolLabel.size() + 2 * kNonceLen + 2 * kPublicKeyLen + identifier.size());
  t.append(kProtocolLabel)
      .append(as_bytes(nonce_c))
      .append(as_bytes(nonce_s))
      .append(as_bytes(c_pub))
      .append(as_bytes(s_pub))
      .append(identifier);
  return t;
}

std::optional<Handshake> accept_client_hello(const ClientHello& hello, const SecureServerCtx& ctx,
                                             EphemeralKey ephemeral, const Nonce& nonce_s) {
  // Copied before the key is moved into derive_keys, which consumes it.
  const PublicKey s_pub = ephemeral.public_key();
  const std::string& identifier = ctx.identifier();
  // Exchange first: a low-order client key then costs no signature.
  auto keys = derive_keys(std::move(ephemeral), hello.c_pub, hello.nonce_c, nonce_s, identifier, false);
  if (!keys) return std::nullopt;
  Signature sig{};
  if (!ctx.sign(build_transcript(hello.nonce_c, nonce_s, hello.c_pub, s_pub, identifier), sig)) {
    return std::nullopt;
  }

  json::Json server_hello = json::Json::object();
  server_hello[std::string(kIdentityKey)] = ctx.identity_document();
  server_hello["nonceS"] = base64_encode(as_bytes(nonce_s));
  server_hello["s_pub"] = base64_encode(as_bytes(s_pub));
  server_hello["sigDevice"] = base64_encode(as_bytes(sig));
  server_hello["type"] = "server_hello";
  server_hello["v"] = 1;
  return Handshake{SecureSession(keys->first, keys->second), json::dump(server_hello)};
}

std::optional<Handshake> try_handshake(std::string_view client_text, const SecureServerCtx& ctx) {
  auto hello = parse_client_hello(client_text);
  if (!hello) return std::nullopt;
  // Parsing comes first, so malformed text costs no key generation or random draw.
  auto ephemeral = EphemeralKey::generate();
  if (!ephemeral) return std::nullopt;
  Nonce nonce_s{};
  if (!random_bytes(nonce_s.data(), nonce_s.size())) return std::nullopt;
  return accept_client_hello(*hello, ctx, std::move(*ephemeral), nonce_s);
}

}  // namespace pelmora::ws::secure

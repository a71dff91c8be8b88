// The panel secure session with fixed keys. The first line is a client
// text for the handshake: an accepted hello names its fields in canonical
// Base64 and is answered with a server hello that carries our ephemeral key.
// Every further line is an incoming envelope for a session with the fixed
// test keys: an opened envelope never opens again, and an envelope means
// what its JSON value means (the canonical fast path agrees with the full
// parser, on a twin session given the canonical form of every line). Each line also goes through sealing and back, both ways.
#include <memory>
#include <string>

#include "common/json.h"
#include "common/text.h"
#include "fuzz/fuzz_support.h"
#include "ws/secure/base64.h"
#include "ws/secure/handshake.h"
#include "ws/secure/helpers.h"
#include "ws/secure/server_ctx.h"
#include "ws/secure/session.h"
#include "ws/secure/vectors.h"

namespace secure = pelmora::ws::secure;
namespace json = pelmora::json;
using testutil::arr;

namespace {

const secure::Key kS2c = arr<32>(vectors::kS2cKeyHex);
const secure::Key kC2s = arr<32>(vectors::kC2sKeyHex);
std::shared_ptr<const secure::SecureServerCtx> g_ctx;

template <size_t N>
std::string_view bytes(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

void handshake(std::string_view client_text) {
  auto hello = secure::parse_client_hello(client_text);
  if (!hello) return;
  json::Json v = json::parse(client_text, {.reject_duplicate_keys = false}).value();
  FUZZ_CHECK(v["c_pub"] == secure::base64_encode(bytes(hello->c_pub)));
  FUZZ_CHECK(v["nonceC"] == secure::base64_encode(bytes(hello->nonce_c)));

  auto ephemeral = secure::EphemeralKey::from_private(arr<32>(vectors::kServerEphPrivHex));
  FUZZ_CHECK(ephemeral.has_value());
  const secure::PublicKey s_pub = ephemeral->public_key();
  auto done = secure::accept_client_hello(*hello, *g_ctx, std::move(*ephemeral), arr<16>(vectors::kNonceSHex));
  if (!done) return;  // a low-order client key
  auto answer = json::parse(done->server_hello);
  FUZZ_CHECK(answer.ok());
  FUZZ_CHECK((*answer)["type"] == "server_hello");
  FUZZ_CHECK((*answer)["s_pub"] == secure::base64_encode(bytes(s_pub)));
  // A new session: its first envelope is number 1.
  auto first = testutil::seal(done->session, "reply", "{}");
  FUZZ_CHECK(first.ok());
  FUZZ_CHECK(json::parse(*first).value()["seq"] == 1);
}

void open_both_ways(secure::SecureSession& server, secure::SecureSession& twin, std::string_view line) {
  auto opened = server.open(line);
  if (opened) {
    FUZZ_CHECK(pelmora::text::is_valid_utf8(*opened));
    FUZZ_CHECK(!server.open(line));
  }

  // The same envelope in canonical form, on the twin, which is at the same point.
  auto value = json::parse(line, {.reject_duplicate_keys = false});
  const std::string canonical = value.ok() && value->is_object() ? json::dump(*value) : std::string(line);
  FUZZ_CHECK(twin.open(canonical) == opened);
  if (opened) FUZZ_CHECK(!twin.open(canonical));

  // A text that is not an envelope is dropped.
  if (!value.ok() || !value->is_object() || !value->contains("ct")) FUZZ_CHECK(!opened);
}

void seal_and_open(std::string_view line) {
  secure::SecureSession panel(kC2s, kS2c);
  secure::SecureSession server(kS2c, kC2s);
  auto sealed = testutil::seal(panel, "request", line);
  FUZZ_CHECK(sealed.ok());
  auto opened = server.open(*sealed);
  if (pelmora::text::is_valid_utf8(line)) {
    FUZZ_CHECK(opened == std::string(line));
  } else {
    FUZZ_CHECK(!opened);
  }
  auto reply = testutil::seal(server, "reply", line);
  FUZZ_CHECK(reply.ok());
  FUZZ_CHECK(panel.open(*reply).has_value() == pelmora::text::is_valid_utf8(line));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto identity = json::parse(vectors::kIdentity);
  auto ctx = secure::SecureServerCtx::create(identity.value(), vectors::kDevicePem);
  if (!ctx.ok()) pelmora::fuzz::check_failed("the test device key loads", __FILE__, __LINE__);
  g_ctx = std::move(ctx).value();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = pelmora::fuzz::as_text(data, size);
  handshake(pelmora::fuzz::take_line(rest));
  secure::SecureSession server(kS2c, kC2s);
  secure::SecureSession twin(kS2c, kC2s);
  for (int i = 0; i < 8 && !rest.empty(); ++i) {
    std::string_view line = pelmora::fuzz::take_line(rest);
    open_both_ways(server, twin, line);
    seal_and_open(line);
  }
  return 0;
}

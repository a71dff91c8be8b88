#include "ws/secure/handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/json.h"
#include "ws/secure/base64.h"
#include "ws/secure/helpers.h"
#include "ws/secure/vectors.h"

namespace pelmora::ws::secure {
namespace {

using testutil::arr;
using testutil::from_hex;
using testutil::talks_with;
using testutil::to_hex;
using testutil::verify_ed25519;
using testutil::view;

std::shared_ptr<const SecureServerCtx> make_ctx(std::string_view identity_text) {
  auto doc = json::parse(identity_text);
  EXPECT_TRUE(doc.ok());
  auto ctx = SecureServerCtx::create(doc.value(), vectors::kDevicePem);
  EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error().render());
  return ctx.value();
}

ClientHello vector_hello() {
  auto hello = parse_client_hello(vectors::kClientHello);
  EXPECT_TRUE(hello.has_value());
  return *hello;
}


TEST(Handshake, MatchesIndependentVectors) {
  auto ctx = make_ctx(vectors::kIdentity);
  const ClientHello hello = vector_hello();
  EXPECT_EQ(std::string(view(hello.c_pub)), *base64_decode(vectors::kClientPubB64));
  EXPECT_EQ(to_hex(view(hello.nonce_c)), vectors::kNonceCHex);
  
  auto eph = EphemeralKey::from_private(arr<32>(vectors::kServerEphPrivHex));
  ASSERT_TRUE(eph.has_value());
  EXPECT_EQ(to_hex(view(eph->public_key())), vectors::kServerPubHex);

  EXPECT_EQ(to_hex(build_transcript(hello.nonce_c, arr<16>(vectors::kNonceSHex), hello.c_pub, eph->public_key(),
                                    ctx->identifier())),
            vectors::kTranscriptHex);

  auto hs = accept_client_hello(hello, *ctx, std::move(*eph), arr<16>(vectors::kNonceSHex));
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ(hs->server_hello, vectors::kServerHello);
  // The session starts at 0 both ways, under the keys of the vectors.
  EXPECT_TRUE(talks_with(hs->session, arr<32>(vectors::kS2cKeyHex), arr<32>(vectors::kC2sKeyHex)));
}

TEST(Handshake, ClientSideDerivesTheSameKeys) {
  auto client = EphemeralKey::from_private(arr<32>(vectors::kClientEphPrivHex));
  ASSERT_TRUE(client.has_value());
  auto keys = derive_keys(std::move(*client), arr<32>(vectors::kServerPubHex), arr<16>(vectors::kNonceCHex),
                          arr<16>(vectors::kNonceSHex), "gw-0001", false);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(to_hex(view(keys->first)), vectors::kS2cKeyHex);
  EXPECT_EQ(to_hex(view(keys->second)), vectors::kC2sKeyHex);

  // The direction flag trades the two labels.
  auto again = EphemeralKey::from_private(arr<32>(vectors::kClientEphPrivHex));
  auto swapped = derive_keys(std::move(*again), arr<32>(vectors::kServerPubHex), arr<16>(vectors::kNonceCHex),
                             arr<16>(vectors::kNonceSHex), "gw-0001", true);
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ(to_hex(view(swapped->first)), vectors::kC2sKeyHex);
  EXPECT_EQ(to_hex(view(swapped->second)), vectors::kS2cKeyHex);
}

TEST(Handshake, DocumentWithoutStringIdentifierUsesEmptyIdentifier) {
  for (std::string_view doc : {R"([1,2])", R"({"device_id":7,"name":"x"})", R"("gw-0001")", R"({})"}) {
    SCOPED_TRACE(std::string(doc));
    auto ctx = make_ctx(doc);
    EXPECT_EQ(ctx->identifier(), "");
    auto eph = EphemeralKey::from_private(arr<32>(vectors::kServerEphPrivHex));
    const ClientHello hello = vector_hello();
    const std::string transcript =
        build_transcript(hello.nonce_c, arr<16>(vectors::kNonceSHex), hello.c_pub, eph->public_key(), "");
    EXPECT_EQ(transcript.size(), 103u);
    auto hs = accept_client_hello(hello, *ctx, std::move(*eph), arr<16>(vectors::kNonceSHex));
    ASSERT_TRUE(hs.has_value());
    EXPECT_TRUE(talks_with(hs->session, arr<32>(vectors::kS2cKeyEmptyIdHex), arr<32>(vectors::kC2sKeyEmptyIdHex)));
    // The document goes out whole, as it was.
    auto sh = json::parse(hs->server_hello);
    ASSERT_TRUE(sh.ok());
    EXPECT_EQ(sh.value()["identity"], json::parse(doc).value());
  }
}

TEST(Handshake, ServerHelloSignatureVerifiesOverRebuiltTranscript) {
  auto ctx = make_ctx(vectors::kIdentity);
  auto hs = try_handshake(vectors::kClientHello, *ctx);
  ASSERT_TRUE(hs.has_value());
  auto sh = json::parse(hs->server_hello);
  ASSERT_TRUE(sh.ok());
  const json::Json& v = sh.value();
  EXPECT_EQ(v["type"], "server_hello");
  EXPECT_TRUE(json::strict_equal(v["v"], json::Json(1)));
  EXPECT_EQ(v["identity"]["device_id"], "gw-0001");
  auto nonce_s = base64_decode(v["nonceS"].get<std::string>());
  auto s_pub = base64_decode(v["s_pub"].get<std::string>());
  auto sig = base64_decode(v["sigDevice"].get<std::string>());
  ASSERT_TRUE(nonce_s && s_pub && sig);
  ASSERT_EQ(nonce_s->size(), 16u);
  ASSERT_EQ(s_pub->size(), 32u);
  ASSERT_EQ(sig->size(), 64u);
  const std::string transcript = std::string(kProtocolLabel) + from_hex(vectors::kNonceCHex) + *nonce_s +
                                 *base64_decode(vectors::kClientPubB64) + *s_pub + "gw-0001";
  EXPECT_TRUE(verify_ed25519(arr<32>(vectors::kDevicePubHex), transcript, *sig));
  std::string tampered = transcript;
  tampered.back() ^= 1;
  EXPECT_FALSE(verify_ed25519(arr<32>(vectors::kDevicePubHex), tampered, *sig));

  // A second handshake draws a fresh key and nonce.
  auto hs2 = try_handshake(vectors::kClientHello, *ctx);
  ASSERT_TRUE(hs2.has_value());
  EXPECT_NE(json::parse(hs2->server_hello).value()["s_pub"], v["s_pub"]);
  EXPECT_NE(json::parse(hs2->server_hello).value()["nonceS"], v["nonceS"]);
  // Each session speaks under the keys the panel derives from its own hello.
  auto panel_keys = [](const std::string& server_hello) {
    const json::Json sh = json::parse(server_hello).value();
    auto client = EphemeralKey::from_private(arr<32>(vectors::kClientEphPrivHex));
    auto keys = derive_keys(std::move(*client), arr<32>(to_hex(*base64_decode(sh["s_pub"].get<std::string>()))),
                            arr<16>(vectors::kNonceCHex),
                            arr<16>(to_hex(*base64_decode(sh["nonceS"].get<std::string>()))), "gw-0001", false);
    EXPECT_TRUE(keys.has_value());
    return *keys;
  };
  const auto keys = panel_keys(hs->server_hello);
  const auto keys2 = panel_keys(hs2->server_hello);
  EXPECT_NE(keys2.first, keys.first);
  EXPECT_TRUE(talks_with(hs->session, keys.first, keys.second));
  EXPECT_TRUE(talks_with(hs2->session, keys2.first, keys2.second));
}

TEST(Handshake, OnlyValidClientHellosAreAccepted) {
  auto ctx = make_ctx(vectors::kIdentity);
  const std::string pub = std::string(vectors::kClientPubB64);
  const std::string nonce = "oKGio6SlpqeoqaqrrK2urw==";
  auto hello = [&](std::string c_pub, std::string nonce_c, std::string extra = "") {
    return R"({"type":"client_hello","c_pub":")" + c_pub + R"(","nonceC":")" + nonce_c + "\"" + extra + "}";
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {hello(pub, nonce), true},
      {hello(pub, nonce, R"(,"v":2,"x":[1])"), true},               // extra keys play no part
      {hello(base64_encode(std::string(31, 'a')), nonce), false},  // 31-byte key
      {hello(base64_encode(std::string(33, 'a')), nonce), false},  // 33-byte key
      {hello(pub, "oKGio6SlpqeoqaqrrK2urw"), false},               // nonce without its padding
      {hello(pub, base64_encode(std::string(15, 'n'))), false},
      {hello(pub, base64_encode(std::string(17, 'n'))), false},
      {hello(pub.substr(0, 4) + " " + pub.substr(5), nonce), false},
      {R"({"type":"client_hello","nonceC":")" + nonce + R"("})", false},  // no key
      {R"({"type":"client_hello","c_pub":5,"nonceC":")" + nonce + R"("})", false},
      {R"({"type":"Client_hello","c_pub":")" + pub + R"(","nonceC":")" + nonce + R"("})", false},
      {R"({"c_pub":")" + pub + R"(","nonceC":")" + nonce + R"("})", false},
      {R"({"type":["client_hello"],"c_pub":")" + pub + R"(","nonceC":")" + nonce + R"("})", false},
      {R"(["client_hello"])", false},
      {"client_hello", false},
      {"", false},
      {R"({"type":"client_hello",)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(try_handshake(c.text, *ctx).has_value(), c.accepted);
  }
}

TEST(Handshake, LowOrderClientKeyIsNoHello) {
  auto ctx = make_ctx(vectors::kIdentity);
  const std::string nonce = "oKGio6SlpqeoqaqrrK2urw==";
  // Points of small order: the exchange with them yields the all-zero secret.
  const std::string_view low_order_hex[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (auto hex : low_order_hex) {
    SCOPED_TRACE(std::string(hex));
    const std::string text = R"({"type":"client_hello","c_pub":")" + base64_encode(from_hex(hex)) +
                             R"(","nonceC":")" + nonce + R"("})";
    EXPECT_TRUE(parse_client_hello(text).has_value());
    EXPECT_FALSE(try_handshake(text, *ctx).has_value());
  }
}

}  // namespace
}  // namespace pelmora::ws::secure

/*
 * Tests the secure session's envelopes: JSON objects with base64 aad, iv and ct and a numeric seq,
 * sealed by GcmSealer with a 12-byte IV and one 32-byte key per direction. Fixed vectors pin the
 * exact bytes, while a server session and its mirrored panel session seal and open each other's
 * messages. The receiver accepts only the next sequence number. A dropped envelope of any kind
 * leaves that expectation unchanged, and an authenticated one spends its number. A sealing can
 * also be reserved with seal_later and finished on another thread, keeping the number it reserved.
 */
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "ws/secure/aead.h"
#include "ws/secure/base64.h"
#include "ws/secure/helpers.h"
#include "ws/secure/session.h"
#include "ws/secure/vectors.h"

namespace pelmora::ws::secure {
namespace {

using json::Json;
using testutil::arr;
using testutil::from_hex;
using testutil::seal;
using testutil::to_hex;
using testutil::write_aad;
using testutil::write_envelope;

// Each key is named for the direction it protects; a session seals with its first key and opens
// with its second, as the vector tests below show.
const Key kS2c = arr<32>(vectors::kS2cKeyHex);
const Key kC2s = arr<32>(vectors::kC2sKeyHex);

// The server's session from the vectors, and the panel's mirror of it.
SecureSession server_session() { return SecureSession(kS2c, kC2s); }
// The panel swaps the two keys, so what one session seals the other opens.
SecureSession panel_session() { return SecureSession(kC2s, kS2c); }

TEST(Envelope, SealingMatchesIndependentVector) {
  // The additional data is byte for byte the vector's, so the ciphertext and envelope below can
  // match exactly.
  EXPECT_EQ(write_aad(1, "reply"), vectors::kS2cAad);
  GcmSealer sealer(kS2c);
  std::string ct;
  ASSERT_TRUE(sealer.seal(arr<12>(vectors::kS2cIvHex), vectors::kS2cAad, vectors::kS2cPlaintext, ct));
  EXPECT_EQ(to_hex(ct), vectors::kS2cCtHex);
  EXPECT_EQ(write_envelope(vectors::kS2cAad, ct, arr<12>(vectors::kS2cIvHex), 1), vectors::kS2cEnvelope);

  // The panel opens what the reference sealed, and the same context seals again.
  SecureSession panel = panel_session();
  EXPECT_EQ(panel.open(vectors::kS2cEnvelope), std::string(vectors::kS2cPlaintext));
  // With the same key, IV and additional data the sealer yields the same ciphertext, so it is
  // reusable and only a fresh IV makes outputs differ.
  std::string again;
  ASSERT_TRUE(sealer.seal(arr<12>(vectors::kS2cIvHex), vectors::kS2cAad, vectors::kS2cPlaintext, again));
  EXPECT_EQ(again, ct);
}

TEST(Envelope, OpensIndependentClientEnvelope) {
  SecureSession s = server_session();
  EXPECT_EQ(s.open(vectors::kC2sEnvelope), std::string(vectors::kC2sPlaintext));
  EXPECT_EQ(s.open(vectors::kC2sEnvelope), std::nullopt);  // replay
  // The replay changed nothing: the panel's second message opens.
  SecureSession panel(kC2s, kS2c, 1, 0);
  // Built with 1 as its last sealed number, the panel seals seq 2, which is the number the server
  // expects after opening the vector's seq 1.
  EXPECT_EQ(s.open(seal(panel, "request", "two").value()), "two");
}

TEST(Envelope, AdditionalDataEscapesTheMessageType) {
  // The largest uint64 is written in full as an integer, and the keys come in the order seq, t, v.
  EXPECT_EQ(write_aad(18446744073709551615u, "handset_delta_message"),
            R"({"seq":18446744073709551615,"t":"handset_delta_message","v":1})");
  EXPECT_EQ(write_aad(2, "a\"b\\c\n\x01"), R"({"seq":2,"t":"a\"b\\c\n\u0001","v":1})");
  EXPECT_EQ(write_aad(3, "\xc3\xbc"), "{\"seq\":3,\"t\":\"\xc3\xbc\",\"v\":1}");
}

TEST(Envelope, SealedMessagesCountFromOneAndCarryTheirType) {
  SecureSession server = server_session();
  SecureSession panel = panel_session();
  const char* types[] = {"reply", "brain_status_color_msg", "handset_delta_message"};
  for (uint64_t i = 0; i < 3; ++i) {
    auto frame = seal(server, types[i], "{\"n\":" + std::to_string(i) + "}");
    ASSERT_TRUE(frame.ok());
    auto env = json::parse(frame.value());
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(json::dump(env.value()), frame.value());  // compact, ascending keys
    // The first sealed message is seq 1, not 0, and each later one is one higher.
    EXPECT_EQ(env.value()["seq"], i + 1);
    EXPECT_EQ(env.value()["v"], 1);
    // The base64 aad decodes to exactly write_aad of this message's number and type, which binds
    // the type to the ciphertext.
    EXPECT_EQ(*base64_decode(env.value()["aad"].get<std::string>()), write_aad(i + 1, types[i]));
    EXPECT_EQ(base64_decode(env.value()["iv"].get<std::string>())->size(), kIvLen);
    EXPECT_EQ(panel.open(frame.value()), "{\"n\":" + std::to_string(i) + "}");
  }
  // Two seals of one text differ: a fresh IV per message.
  auto a = seal(server, "reply", "same");
  auto b = seal(server, "reply", "same");
  EXPECT_NE(json::parse(a.value()).value()["ct"], json::parse(b.value()).value()["ct"]);
  auto empty = seal(server, "reply", "");
  ASSERT_TRUE(empty.ok());
  // To the panel these are seq 4, 5 and 6, opened in the order they were sealed; the empty text
  // comes back as an empty string.
  EXPECT_EQ(panel.open(a.value()), "same");
  EXPECT_EQ(panel.open(b.value()), "same");
  EXPECT_EQ(panel.open(empty.value()), "");
}

TEST(Envelope, IvsNeverRepeatAcrossManyMessages) {
  SecureSession server = server_session();
  std::set<std::string> ivs;
  // A set keeps one copy of each value, so a size of 1000 means no IV came twice.
  for (int i = 0; i < 1000; ++i) ivs.insert(json::parse(seal(server, "reply", "x").value()).value()["iv"]);
  EXPECT_EQ(ivs.size(), 1000u);
}


TEST(Envelope, CountersNeverWrap) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Its last sealed number is max - 1, so exactly one seal remains.
  SecureSession server(kS2c, kC2s, max - 1, 0);
  auto last = seal(server, "reply", "x");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(json::parse(last.value()).value()["seq"], max);
  auto refused = seal(server, "reply", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "sequence exhausted");
  // Reserving a later sealing checks the counter too, so no job can hold a number past the
  // maximum.
  auto refused_later = server.seal_later("reply");
  ASSERT_FALSE(refused_later.ok());
  EXPECT_EQ(refused_later.error().message(), "sequence exhausted");

  // At the maximum nothing opens, not even an envelope whose number would wrap to 0.
  SecureSession at_max(kS2c, kC2s, 0, max);
  SecureSession panel(kC2s, kS2c, max, 0);  // would seal 0 only by wrapping; it refuses
  EXPECT_FALSE(seal(panel, "request", "x").ok());
  GcmSealer sealer(kC2s);
  std::string ct;
  // Sequence 0 is the number that would follow max only if the counter wrapped.
  const std::string aad = write_aad(0, "request");
  ASSERT_TRUE(sealer.seal(arr<12>("000102030405060708090a0b"), aad, "x", ct));
  // The receiver's last opened number is max, so no next number exists, and even this correctly
  // sealed envelope is refused.
  EXPECT_EQ(at_max.open(write_envelope(aad, ct, arr<12>("000102030405060708090a0b"), 0)), std::nullopt);
}

// A sealing taken out of the session keeps the number it was given, however
// late and on whichever thread it is done: the panel opens the envelopes in
// the order the session numbered them, the type bound into the one done
// elsewhere as into any other.
TEST(Envelope, ASealingDoneElsewhereKeepsItsPlaceInTheSequence) {
  SecureSession server = server_session();
  SecureSession panel = panel_session();
  auto first = seal(server, "reply", "one");
  // seal_later takes number 2 now, so the seal below gets 3 even though this job has not run yet.
  auto job = server.seal_later("handset_message");
  auto third = seal(server, "reply", "three");
  ASSERT_TRUE(first.ok() && job.ok() && third.ok());
  EXPECT_EQ(json::parse(third.value()).value()["seq"], 3);

  const std::string large(1 << 20, 'x');
  std::string second = "kept before: ";
  Status sealed = Error("not run");
  // The job runs on another thread after the session has already sealed 3, and seals a 1 MiB text.
  std::thread([&] { sealed = job->seal_into(large, second); }).join();
  ASSERT_TRUE(sealed.ok()) << sealed.error().render();
  ASSERT_EQ(second.rfind("kept before: ", 0), 0u) << "appended";
  // Removes the 13 characters of the prefix, leaving only the envelope.
  second.erase(0, 13);
  auto env = json::parse(second);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env.value()["seq"], 2);
  EXPECT_EQ(*base64_decode(env.value()["aad"].get<std::string>()), write_aad(2, "handset_message"));

  // The panel takes them as 1, 2, 3, so the late sealing fits the place it reserved.
  EXPECT_EQ(panel.open(first.value()), "one");
  EXPECT_EQ(panel.open(second), large);
  EXPECT_EQ(panel.open(third.value()), "three");
}

TEST(Envelope, MovedFromSessionFailsWithBadKey) {
  SecureSession a = server_session();
  SecureSession b = std::move(a);
  // On the moved-from session, both a direct seal and a reservation fail with "bad key", while the
  // moved-to session still seals.
  auto r = seal(a, "reply", "x");  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad key");
  auto later = a.seal_later("reply");  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "bad key");
  EXPECT_TRUE(seal(b, "reply", "x").ok());
}

// A client envelope for seq 1 as a JSON value, to tamper with field by field.
struct Crafted {
  std::string aad = write_aad(1, "request");
  std::string plaintext = "{\"ok\":1}";
  Iv iv = arr<12>("a0a1a2a3a4a5a6a7a8a9aaab");
  Key key = kC2s;
  uint64_t seq = 1;

  // Seals the plaintext at iv under key, then writes the envelope with seq. Because aad and seq
  // are set separately, a test can make them disagree. EXPECT_TRUE is used because gtest's ASSERT
  // cannot appear in a function that returns a value.
  Json envelope() const {
    GcmSealer sealer(key);
    std::string ct;
    EXPECT_TRUE(sealer.seal(iv, aad, plaintext, ct));
    return json::parse(write_envelope(aad, ct, iv, seq)).value();
  }
};

// Decodes one base64 field, lets change edit the raw bytes, and encodes them again. The field
// stays valid base64, so only the authentication check can reject it. The field must already hold
// valid base64.
std::string b64_of_field(const Json& env, const char* key, std::function<void(std::string&)> change) {
  std::string bytes = *base64_decode(env[key].get<std::string>());
  change(bytes);
  return base64_encode(bytes);
}

TEST(Envelope, EveryBadEnvelopeIsDroppedAndChangesNothing) {
  const Json good = Crafted{}.envelope();
  struct Case {
    const char* name;
    std::function<std::string()> text;
  };
  // Builds a case that copies the good envelope and applies one edit when it runs.
  auto with = [&](std::function<void(Json&)> edit) {
    return [=] {
      Json e = good;
      edit(e);
      return json::dump(e);
    };
  };
  const Case cases[] = {
      {"not json", [] { return std::string("{\"ct\":"); }},
      {"plain request", [] { return std::string(R"({"type":"ping"})"); }},
      {"not an object", [] { return std::string(R"(["ct"])"); }},
      {"client_hello again", [] { return std::string(vectors::kClientHello); }},
      {"skipped sequence", [] { Crafted c; c.seq = 2; c.aad = write_aad(2, "request"); return json::dump(c.envelope()); }},
      {"seq 0", with([](Json& e) { e["seq"] = 0; })},
      {"seq missing", with([](Json& e) { e.erase("seq"); })},
      {"seq as text", with([](Json& e) { e["seq"] = "1"; })},
      {"seq as float", with([](Json& e) { e["seq"] = 1.0; })},
      {"seq negative", with([](Json& e) { e["seq"] = -1; })},
      {"iv bad base64", with([](Json& e) { e["iv"] = e["iv"].get<std::string>() + "\n"; })},
      {"aad bad base64", with([](Json& e) { e["aad"] = "eyJz-XEiOjF9"; })},
      {"ct bad base64", with([](Json& e) {
         std::string ct = e["ct"].get<std::string>();
         // Dropping the last character leaves a length that is not a multiple of 4, which decode
         // refuses.
         e["ct"] = ct.substr(0, ct.size() - 1);
       })},
      {"iv 16 bytes", with([](Json& e) { e["iv"] = base64_encode(std::string(16, 'i')); })},
      {"iv missing", with([](Json& e) { e.erase("iv"); })},
      {"iv not a string", with([](Json& e) { e["iv"] = 12; })},
      {"aad not json", [] { Crafted c; c.aad = "seq=1"; return json::dump(c.envelope()); }},
      {"aad without seq", [] { Crafted c; c.aad = R"({"t":"request","v":1})"; return json::dump(c.envelope()); }},
      {"aad not an object", [] { Crafted c; c.aad = "[1]"; return json::dump(c.envelope()); }},
      {"aad seq as float", [] { Crafted c; c.aad = R"({"seq":1.0,"t":"x","v":1})"; return json::dump(c.envelope()); }},
      {"aad seq mismatch", [] { Crafted c; c.aad = write_aad(3, "request"); return json::dump(c.envelope()); }},
      {"tampered tag", with([](Json& e) { e["ct"] = b64_of_field(e, "ct", [](std::string& b) { b.back() ^= 1; }); })},
      {"tampered ciphertext",
       with([](Json& e) { e["ct"] = b64_of_field(e, "ct", [](std::string& b) { b.front() ^= 1; }); })},
      {"tampered aad", with([](Json& e) { e["aad"] = base64_encode(write_aad(1, "requesT")); })},
      {"aad re-encoded", with([](Json& e) { e["aad"] = base64_encode(R"({"seq":1, "t":"request","v":1})"); })},
      {"other iv", with([](Json& e) { e["iv"] = base64_encode(std::string(12, '\0')); })},
      {"ct shorter than tag", with([](Json& e) { e["ct"] = base64_encode(std::string(15, 'c')); })},
      {"ct empty", with([](Json& e) { e["ct"] = ""; })},
      {"ct not a string", with([](Json& e) { e["ct"] = Json::array(); })},
      {"wrong direction key", [] { Crafted c; c.key = kS2c; return json::dump(c.envelope()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new session that expects seq 1.
    SecureSession s = server_session();
    EXPECT_EQ(s.open(c.text()), std::nullopt);
    // The session is as it was: the good envelope for seq 1 still opens.
    EXPECT_EQ(s.open(json::dump(good)), "{\"ok\":1}");
  }
}

TEST(Envelope, AnyJsonSpellingOfAnEnvelopeOpens) {
  const std::string canonical = json::dump(Crafted{}.envelope());
  Json env = json::parse(canonical).value();
  std::string ct = env["ct"].get<std::string>();
  std::string escaped_ct;
  // "\/" is a legal JSON escape for '/', so the text differs while the parsed ct string stays the
  // same.
  for (char c : ct) escaped_ct += c == '/' ? std::string("\\/") : std::string(1, c);
  const std::string spelled[] = {
      canonical,
      // other key order, blanks, escapes inside strings, a float "v"
      "{ \"v\": 1.5, \"seq\": 1, \"iv\": \"" + env["iv"].get<std::string>() + "\", \"ct\": \"" + escaped_ct +
          "\", \"aad\": \"" + env["aad"].get<std::string>() + "\" }",
      R"({"aad":")" + env["aad"].get<std::string>() + R"(","ct":")" + ct + R"(","iv":")" +
          env["iv"].get<std::string>() + R"(","seq":1,"v":1,"x":{}})",
  };
  for (const auto& text : spelled) {
    SCOPED_TRACE(text);
    SecureSession s = server_session();
    // The envelope is parsed, not compared as text, so key order, blanks, escapes, a non-integer v
    // and an unknown member make no difference. Only the decoded aad bytes must equal what was
    // sealed.
    EXPECT_EQ(s.open(text), "{\"ok\":1}");
  }
  // Not JSON at all, though close to the canonical form.
  for (const std::string& text : {std::string(canonical).replace(canonical.find("\"seq\":1"), 7, "\"seq\":01"),
                                  canonical + " x", canonical.substr(0, canonical.size() - 1)}) {
    SCOPED_TRACE(text);
    SecureSession s = server_session();
    // The leading zero in 01, the trailing text and the missing closing brace each make the text
    // invalid JSON.
    EXPECT_EQ(s.open(text), std::nullopt);
    EXPECT_EQ(s.open(canonical), "{\"ok\":1}") << "seq 1 still expected";
  }
}

TEST(Envelope, SequenceRules) {
  SecureSession s = server_session();
  Crafted two;
  two.seq = 2;
  two.aad = write_aad(2, "request");
  const std::string env2 = json::dump(two.envelope());
  const std::string env1 = json::dump(Crafted{}.envelope());
  // Only the next number is accepted; an early one is dropped without moving the expectation.
  EXPECT_EQ(s.open(env2), std::nullopt);  // 2 before 1
  EXPECT_TRUE(s.open(env1).has_value());
  EXPECT_EQ(s.open(env1), std::nullopt);  // replay
  // Additional data claiming 3 under envelope seq 2: dropped, 2 still expected.
  Crafted liar = two;
  // The seq inside the additional data must equal the envelope's seq, even though this envelope
  // authenticates under its own aad.
  liar.aad = write_aad(3, "request");
  EXPECT_EQ(s.open(json::dump(liar.envelope())), std::nullopt);
  EXPECT_TRUE(s.open(env2).has_value());
  EXPECT_EQ(s.open(env2), std::nullopt);  // replay
  Crafted three;
  three.seq = 3;
  three.aad = write_aad(3, "request");
  // Each accepted envelope raises the expected number by one.
  EXPECT_TRUE(s.open(json::dump(three.envelope())).has_value());
}

TEST(Envelope, VersionAndTypeAreNotChecked) {
  SecureSession s = server_session();
  Crafted c;
  // Of the additional data only seq is read: t as an object, v as text and an extra null member
  // all pass, as do v 2 and an unknown member in the envelope.
  c.aad = R"({"seq":1,"t":{"any":true},"v":"two","x":null})";
  Json env = c.envelope();
  env["v"] = 2;
  env["extra"] = "ignored";
  EXPECT_EQ(s.open(json::dump(env)), "{\"ok\":1}");
}

TEST(Envelope, InvalidUtf8PlaintextIsDroppedButSpendsItsNumber) {
  SecureSession s = server_session();
  Crafted bad;
  // 0xFF is never valid in UTF-8, so the plaintext authenticates but is refused as text.
  bad.plaintext = "{\"a\":\"\xff\"}";
  EXPECT_EQ(s.open(json::dump(bad.envelope())), std::nullopt);
  // The refused envelope still used up seq 1, so a good seq 1 is now a replay.
  EXPECT_EQ(s.open(json::dump(Crafted{}.envelope())), std::nullopt);
  Crafted next;
  next.seq = 2;
  next.aad = write_aad(2, "request");
  // Seq 2 is next and opens normally.
  EXPECT_EQ(s.open(json::dump(next.envelope())), "{\"ok\":1}");
}

}  // namespace
}  // namespace pelmora::ws::secure

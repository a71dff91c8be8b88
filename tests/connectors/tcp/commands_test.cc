// Subscriptions, get_states and reset_states as a controller sees them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_fixture.h"

namespace pelmora::connectors::tcp::testing {
namespace {

// One scripted connection: an optional hello, then every request sent in order, then each expected
// reply read in turn.
struct Exchange {
  const char* name;
  bool hello_first;
  std::vector<std::string> requests;
  std::vector<std::string> replies;  // exact lines, in order, after the hello
};

TEST(TcpCommands, SubscriptionRepliesAreExact) {
  // Without a hello, every subscription command gets this same error line and the connection stays
  // open, so all three replies arrive.
  const std::string no_session = R"({"reason":"no-session","type":"error"})";
  const Exchange cases[] = {
      {"subscription commands need a session", false,
       {R"({"type":"subscribe","handsets":["Home"]})", R"({"type":"unsubscribe"})", R"({"type":"subscriptions"})"},
       {no_session, no_session, no_session}},
      {"known and unknown names", true,
       {R"({"type":"subscribe","handsets":["Home","Nowhere"]})"},
       {R"({"handsets":["Home","Nowhere"],"resolved":[{"id":"H","name":"Home"}],"type":"subscribed"})",
        R"({"details":["Nowhere"],"reason":"unknown-handset","type":"error"})"}},
      {"an id is not a name", true,
       {R"({"type":"subscribe","handsets":["H"]})"},
       {R"({"handsets":["H"],"resolved":[],"type":"subscribed"})",
        R"({"details":["H"],"reason":"unknown-handset","type":"error"})"}},
      {"missing or non-array handsets", true,
       {R"({"type":"subscribe"})", R"({"type":"subscribe","handsets":"Home"})"},
       {R"({"handsets":[],"resolved":[],"type":"subscribed"})",
        R"({"handsets":[],"resolved":[],"type":"subscribed"})"}},
      {"non-string elements are left out", true,
       {R"({"type":"subscribe","handsets":[1,"Kitchen",null,{"a":1}]})"},
       {R"({"handsets":["Kitchen"],"resolved":[{"id":"K","name":"Kitchen"}],"type":"subscribed"})"}},
      {"unsubscribe of something never subscribed", true,
       {R"({"type":"unsubscribe","handsets":["Home","Nowhere"]})", R"({"type":"subscriptions"})"},
       {R"({"handsets":["Home","Nowhere"],"type":"unsubscribed"})", R"({"handsets":[],"type":"subscriptions"})"}},
      {"subscribe then unsubscribe", true,
       {R"({"type":"subscribe","handsets":["Home"]})", R"({"type":"unsubscribe","handsets":["Home"]})",
        R"({"type":"subscriptions"})"},
       {R"({"handsets":["Home"],"resolved":[{"id":"H","name":"Home"}],"type":"subscribed"})",
        R"({"handsets":["Home"],"type":"unsubscribed"})", R"({"handsets":[],"type":"subscriptions"})"}},
  };
  // The server is shared, but each case opens its own Client, so no subscription carries over from
  // one case to the next.
  Server server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port);
    if (c.hello_first) client.hello();
    for (const auto& r : c.requests) client.send_line(r);
    // Exact string comparison also pins the key order. These built replies list their keys
    // alphabetically, so "reason" comes before "type".
    for (const auto& expected : c.replies) EXPECT_EQ(client.read_line(), expected);
  }
}

TEST(TcpCommands, GetStatesAnswersOneObjectKeyedByName) {
  Server server;
  Client c(server.port);
  // Stored text value for both elements named "Lamp" on Home.
  c.send_line(R"({"UI":"Home","actions":[{"name":"Lamp","event":"text","value":"hi"}]})");

  c.send_line(R"({"type":"get_states","handsets":["Home"]})");
  Json home = c.read_json().at("Home");
  EXPECT_EQ(home.at("text"), (Json{{"l1", "hi"}, {"l2", "hi"}}));
  // Untouched state kinds are still present; navigation defaults to the empty string.
  EXPECT_EQ(home.at("navigation"), "");

  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> keys;
  };
  // Asking for Home by name and by its id "H" gives one member keyed by the name. An id with no
  // name is keyed by the id. Without handsets, and on a connection with no subscriptions, the
  // answer is an empty object.
  const Case cases[] = {
      {"name and id give one member", R"({"type":"get_states","handsets":["Home","H"]})", {"Home"}},
      {"unnamed id keyed by the id", R"({"type":"get_states","handsets":["X"]})", {"X"}},
      {"no handsets and no subscriptions", R"({"type":"get_states"})", {}},
      {"empty array is no handsets", R"({"type":"get_states","handsets":[]})", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.send_line(k.request);
    Json answer = c.read_json();
    ASSERT_TRUE(answer.is_object());
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, k.keys);
  }
  c.send_line(R"({"type":"get_states","handsets":["Nowhere"]})");
  // An unknown handset gets an empty object and not an error line.
  EXPECT_EQ(c.read_line(), R"({"Nowhere":{}})");

  // Without names a session's subscriptions are the handsets asked for.
  c.hello();
  c.send_line(R"({"type":"subscribe","handsets":["Kitchen"]})");
  // The subscribe reply is consumed here so that the next read is the get_states answer.
  ASSERT_TRUE(c.read_line());
  // With no handsets named, the session's subscriptions are used, and Kitchen alone is answered.
  c.send_line(R"({"type":"get_states"})");
  Json subscribed = c.read_json();
  EXPECT_TRUE(subscribed.contains("Kitchen"));
  EXPECT_EQ(subscribed.size(), 1u);
}

TEST(TcpCommands, ResetStatesRestoresInitialStates) {
  Server server;
  Client c(server.port);
  // Before each case both texts are set again, Home by name and Kitchen by its id "K", so every
  // case starts from the same state.
  auto set_texts = [&] {
    c.send_line(R"({"UI":"Home","actions":[{"name":"Lamp","event":"text","value":"hi"}]})");
    c.send_line(R"({"UI":"K","actions":[{"name":"Lamp","event":"text","value":"ho"}]})");
  };
  // A reset restores the initial states, which have no "text" member, so the presence of "text"
  // shows whether a handset was reset.
  auto has_text = [&](const char* name) {
    c.send_line(std::string(R"({"type":"get_states","handsets":[")") + name + "\"]}");
    return c.read_json().at(name).contains("text");
  };
  struct Case {
    const char* name;
    std::string request;
    bool home_reset, kitchen_reset;
  };
  const Case cases[] = {
      {"one handset by name", R"({"type":"reset_states","handsets":["Home"]})", true, false},
      {"one handset by id", R"({"type":"reset_states","handsets":["K"]})", false, true},
      {"empty list resets all", R"({"type":"reset_states","handsets":[]})", true, true},
      {"no list resets all", R"({"type":"reset_states"})", true, true},
      {"only unknown handsets", R"({"type":"reset_states","handsets":["Nowhere"]})", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    set_texts();
    c.send_line(k.request);
    // Every form, including one naming only unknown handsets, gets the same states_reset reply.
    EXPECT_EQ(c.read_line(), R"({"type":"states_reset"})");
    EXPECT_EQ(has_text("Home"), !k.home_reset);
    EXPECT_EQ(has_text("Kitchen"), !k.kitchen_reset);
  }
}

}  // namespace
}  // namespace pelmora::connectors::tcp::testing

// "hello", resumable sessions, expiry and the sweep.
#include <regex>
#include <string>

#include "connectors/tcp/session_store.h"
#include <gtest/gtest.h>

#include "tcp_fixture.h"

namespace pelmora::connectors::tcp::testing {
namespace {

const std::regex kNewHello(R"re(\{"type":"hello","session":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","ttl":120\})re");

std::string hello_resume(Client& c, const Json& resume) {
  c.send_json(Json{{"type", "hello"}, {"resume", resume}});
  auto line = c.read_line();
  return line.value_or("<none>");
}

std::string resumed_line(const std::string& token, uint64_t ttl = 120) {
  return R"({"type":"hello","session":")" + token + R"(","ttl":)" + std::to_string(ttl) + R"(,"resumed":true})";
}

// A new client that resumed `resume`, a released session; none when the
// hello answer (in `line`) is another.
std::unique_ptr<Client> resume_released(Server& server, const Json& resume, std::string& line) {
  const std::string token = resume.is_string() ? resume.get<std::string>() : resume.at("session").get<std::string>();
  auto c = std::make_unique<Client>(server.port);
  line = hello_resume(*c, resume);
  return line == resumed_line(token) ? std::move(c) : nullptr;
}

TEST(TcpSessions, NewHelloHasFreshTokenAndNoResumedKey) {
  Server server;
  Client a(server.port), b(server.port);
  a.send_line(R"({"type":"hello"})");
  auto line = a.read_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, kNewHello)) << *line;
  EXPECT_NE(a.hello(), b.hello()) << "tokens differ per connection";
}

TEST(TcpSessions, ResumeRestoresSubscriptionsInBothForms) {
  Server server;
  for (bool object_form : {false, true}) {
    SCOPED_TRACE(object_form ? "object form" : "string form");
    std::string token;
    {
      Client first(server.port);
      token = first.hello();
      first.send_line(R"({"type":"subscribe","handsets":["Home"]})");
      ASSERT_TRUE(first.read_line());
      first.finish();
    }
    Json resume = object_form ? Json{{"session", token}} : Json(token);
    std::string line;
    auto client = resume_released(server, resume, line);
    ASSERT_TRUE(client) << line;
    Client& again = *client;
    // Subscribed without a new "subscribe": the document is forwarded.
    const Json doc = server.tap("Home", "Lamp", 1);
    EXPECT_EQ(again.read_line(), json::dump(doc));
    again.send_line(R"({"type":"subscriptions"})");
    EXPECT_EQ(again.read_line(), R"({"handsets":["Home"],"type":"subscriptions"})");
  }
}

TEST(TcpSessions, ResumeFallsBackToANewSession) {
  Server server;
  Client holder(server.port);
  const std::string held = holder.hello();

  struct Case {
    const char* name;
    Json resume;
  };
  const Case cases[] = {
      {"unknown token", "no-such-token"},
      {"number", 7},
      {"object without string session", Json{{"session", 7}}},
      {"token held by another open connection", held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client other(server.port);
    auto line = hello_resume(other, c.resume);
    EXPECT_TRUE(std::regex_match(line, kNewHello)) << line;
    EXPECT_EQ(line.find(held), std::string::npos);
  }
  // The holder keeps its session.
  holder.send_line(R"({"type":"subscribe","handsets":["Home"]})");
  EXPECT_EQ(holder.read_line(), R"({"handsets":["Home"],"resolved":[{"id":"H","name":"Home"}],"type":"subscribed"})");
}

TEST(TcpSessions, RepeatedHelloKeepsTokenAndEmptiesStoredSet) {
  Server server;
  Client c(server.port);
  const std::string token = c.hello();
  c.send_line(R"({"type":"subscribe","handsets":["Home"]})");
  ASSERT_TRUE(c.read_line());
  EXPECT_EQ(c.hello(), token);
  // A failed resume on a connection holding a session answers its own token.
  c.send_json(Json{{"type", "hello"}, {"resume", "unknown"}});
  EXPECT_EQ(c.read_json().at("session"), token);
  // Resuming its own token brings back the stored set, now empty.
  EXPECT_EQ(hello_resume(c, token), resumed_line(token));
  c.send_line(R"({"type":"subscriptions"})");
  EXPECT_EQ(c.read_line(), R"({"handsets":[],"type":"subscriptions"})");
}

TEST(TcpSessions, ExpiredTokenIsNeverHandedOutAgain) {
  Server server(/*ttl_sec=*/0);
  std::string token;
  {
    Client c(server.port);
    token = c.hello();
    c.finish();
  }
  Client again(server.port);
  auto line = hello_resume(again, token);
  EXPECT_EQ(line.find(token), std::string::npos) << line;
  EXPECT_NE(line.find(R"("ttl":0)"), std::string::npos) << line;
  EXPECT_EQ(line.find("resumed"), std::string::npos) << line;
}

TEST(TcpSessions, MovingToAnotherSessionReleasesTheFirst) {
  Server server;
  Client a(server.port);
  const std::string first = a.hello();
  std::string second;
  {
    Client b(server.port);
    second = b.hello();
    b.finish();
  }
  EXPECT_EQ(hello_resume(a, second), resumed_line(second));
  std::string line;
  EXPECT_TRUE(resume_released(server, first, line)) << line;
}

TEST(TcpSessions, SweepRemovesOnlyReleasedEntriesPastTheirLease) {
  const auto t0 = Clock::now();
  SessionStore sessions;
  ASSERT_TRUE(sessions.create("released", "gone", 120, 8));
  sessions.release("released", "gone", {}, 120);
  ASSERT_TRUE(sessions.create("owned", "conn", 0, 8));
  const auto t1 = Clock::now();
  EXPECT_EQ(sessions.sweep(t0 + std::chrono::seconds(115)), 0u);
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions.sweep(t1 + std::chrono::seconds(120)), 1u);
  EXPECT_EQ(sessions.claim("released", "any", 120).outcome, ClaimOutcome::kNotFound);
  EXPECT_EQ(sessions.claim("owned", "conn", 120).outcome, ClaimOutcome::kClaimed);
}

TEST(TcpSessions, LeaseThatDoesNotFitTheClockEndsAtOnce) {
  const auto now = Clock::now();
  EXPECT_EQ(session_expires_at(now, UINT64_MAX), now);
  EXPECT_EQ(session_expires_at(now, 120), now + std::chrono::seconds(120));
}

}  // namespace
}  // namespace pelmora::connectors::tcp::testing

namespace pelmora::connectors::tcp::testing {
namespace {

// A token lets its holder resume the session: logs carry only a prefix.
TEST(TcpSessions, LogsNeverCarryAWholeToken) {
  logging::init("debug");
  ::testing::internal::CaptureStdout();
  std::string token;
  {
    Server server;
    Client a(server.port);
    token = a.hello();
    Client b(server.port);
    b.send_json(Json{{"type", "hello"}, {"resume", token}});  // held by a: a new session
    ASSERT_TRUE(b.read_line());
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(token.size(), 36u);
  EXPECT_NE(out.find("tcp hello new session=" + token.substr(0, 8) + "..."), std::string::npos) << out;
  EXPECT_EQ(out.find(token), std::string::npos) << out;
}

// A flood of hellos on the open port keeps the store at its limit: the
// released session closest to expiry gives way, a held one never does.
TEST(TcpSessions, FloodOfHellosStaysWithinTheSessionLimit) {
  constexpr size_t kLimit = 8;
  Server server(120, kLimit);
  Client holder(server.port);
  const std::string held = holder.hello();
  std::vector<std::string> released;
  for (int flood = 0; flood < 2; ++flood) {
    for (int i = 0; i < 150; ++i) {
      Client c(server.port);
      released.push_back(c.hello());
      c.finish();
    }
    EXPECT_EQ(server.stored_sessions(), kLimit) << "after flood " << flood;
  }
  // The first released sessions are gone, the last ones still resumable.
  std::string line;
  EXPECT_EQ(resume_released(server, released.back(), line) != nullptr, true) << line;
  Client late(server.port);
  EXPECT_EQ(hello_resume(late, released.front()).find(released.front()), std::string::npos);
  // The held session stayed with its connection.
  holder.send_line(R"({"type":"subscribe","handsets":["Home"]})");
  EXPECT_EQ(holder.read_line(), R"({"handsets":["Home"],"resolved":[{"id":"H","name":"Home"}],"type":"subscribed"})");
  EXPECT_LE(server.stored_sessions(), kLimit);
}

// With every session held, a new hello is refused with an error line; the
// connection stays and gets a session once one is released.
TEST(TcpSessions, HelloIsRefusedWhileEverySessionIsHeld) {
  Server server(120, 2);
  auto a = std::make_unique<Client>(server.port);
  Client b(server.port), c(server.port);
  a->hello();
  b.hello();
  c.send_line(R"({"type":"hello"})");
  EXPECT_EQ(c.read_line(), R"({"reason":"session-limit","type":"error"})");
  c.send_line(R"({"type":"subscribe","handsets":["Home"]})");
  EXPECT_EQ(c.read_line(), R"({"reason":"no-session","type":"error"})");
  // A plain hello on a connection that holds its session is no new session.
  EXPECT_EQ(b.hello().size(), 36u);
  a.reset();
  std::optional<std::string> got;
  // Until the server has seen the close, however long a loaded machine takes.
  for (int attempt = 0; attempt < 400; ++attempt) {
    c.send_line(R"({"type":"hello"})");
    got = c.read_line();
    if (got && got->find(R"("type":"hello")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::regex_match(*got, kNewHello)) << *got;
  EXPECT_EQ(server.stored_sessions(), 2u);
}

}  // namespace
}  // namespace pelmora::connectors::tcp::testing

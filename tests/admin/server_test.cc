// The admin HTTP surface over a real listener: routing, static files, the
// bearer check, login and its rate limit, body refusals, and the drain.
#include <poll.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "admin/app_error.h"
#include "admin/auth_routes.h"
#include "admin/auth/bcrypt.h"
#include "admin_fixture.h"
#include "testing/net.h"
#include "common/json.h"

namespace pelmora::admin {
namespace {

using namespace pelmora::admin::testing;
using Verb = boost::beast::http::verb;

// The body of every 401 from the bearer check.
const std::string kBearerFailure = R"({"auth_required":true,"error":"unauthorized"})";
// The challenge used when no usable bearer token was presented.
const std::string kPlainChallenge = R"(Bearer realm="pelmora-admin")";
// The challenge used when a bearer token was presented but is not a live session.
const std::string kInvalidChallenge = R"(Bearer realm="pelmora-admin", error="invalid_token")";

class AdminServerTest : public ::testing::Test {
 protected:
  // Writes the static tree and a gateway file. with_secret decides whether authentication is
  // required.
  AdminConfig base_config(bool with_secret) {
    write_file(dir_.path() / "web/index.html", "<h1>root</h1>");
    write_file(dir_.path() / "web/sub/index.html", "sub");
    write_file(dir_.path() / "web/app.js", "js");
    write_file(dir_.path() / "gw.json", "{}");
    AdminConfig cfg;
    cfg.static_dir = dir_.str("web");
    cfg.config_path = dir_.str("gw.json");
    cfg.config_file = dir_.str("admin.json");
    cfg.project_dir = dir_.str("project");
    // A low cost keeps the tests quick; verification reads the cost from the hash.
    if (with_secret) cfg.admin_secret_hash = bcrypt_hash("pw-secret", 4).value();
    return cfg;
  }

  // Logs in with the fixture password and returns the token from the JSON answer.
  std::string login_token(ServerHarness& h) {
    Reply r = h.send(Verb::post, "/api/admin/auth/login", R"({"password":"pw-secret"})", json_headers());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value()["token"].get<std::string>();
  }

  TempDir dir_;
};

// Covers API routing and static serving. A trailing slash on an API path is a 404, as is
// "/../gw.json", which cannot reach the file outside the static root. A method other than GET on a
// static file gives 405.
TEST_F(AdminServerTest, RoutesAndStaticFallback) {
  ServerHarness h(base_config(false), {});
  struct Case {
    Verb method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {Verb::get, "/api/admin/health", 200, R"({"status":"ok"})"},
      {Verb::delete_, "/api/admin/health", 405, ""},
      {Verb::get, "/api/admin/nothing", 404, ""},
      {Verb::get, "/api/admin/health/", 404, ""},
      {Verb::get, "/", 200, "<h1>root</h1>"},
      {Verb::get, "/sub/", 200, "sub"},
      {Verb::get, "/app.js", 200, "js"},
      {Verb::get, "/missing.css", 404, ""},
      {Verb::get, "/../gw.json", 404, ""},
      {Verb::post, "/app.js", 405, ""},
  };
  for (const auto& c : cases) {
    Reply r = h.send(c.method, c.target, "");
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // A 20000-byte header value is refused with 431.
  EXPECT_EQ(h.get("/", {{"x-filler", std::string(20000, 'a')}}).status, 431);
  Reply js = h.get("/app.js");
  EXPECT_EQ(js.header("content-type").rfind("text/javascript", 0), 0u);
  Reply health = h.get("/api/admin/health");
  EXPECT_EQ(health.header("content-type"), "application/json");
  // A directory named without its slash is redirected with 307, and the query string is kept.
  Reply redirect = h.get("/sub?x=1");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("location"), "/sub/?x=1");

  // Every static answer, the miss included, carries the front end's policy; the API's do not.
  for (const Reply& r : {h.get("/"), js, redirect, h.get("/missing.css"), h.send(Verb::head, "/", "")}) {
    EXPECT_NE(r.header("content-security-policy").find("script-src 'self';"), std::string::npos);
    EXPECT_NE(r.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
  EXPECT_EQ(health.header("content-security-policy"), "");
}

// The scheme word must be exactly "Bearer". A lower-case scheme, a non-ASCII prefix or another
// scheme gets the plain challenge. A token is matched case-sensitively, so its upper-case copy
// gets invalid_token. Blanks around the token are allowed.
TEST_F(AdminServerTest, BearerCheckTable) {
  ServerHarness h(base_config(true), {});
  std::string token = login_token(h);
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::optional<std::string> header;
    int status;
    std::string challenge;  // empty when admitted
  } cases[] = {
      {std::nullopt, 401, kPlainChallenge},
      {"bearer " + token, 401, kPlainChallenge},
      {"Bearer", 401, kPlainChallenge},
      {"Basic abc", 401, kPlainChallenge},
      {"Bearer \xC3\xA9" + token, 401, kPlainChallenge},
      {"Bearer nope", 401, kInvalidChallenge},
      {"Bearer " + upper, 401, kInvalidChallenge},
      {"Bearer    " + token + "  ", 200, ""},
      {"Bearer " + token, 200, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (c.header) headers["authorization"] = *c.header;
    Reply r = h.get("/api/admin/admin-config", headers);
    EXPECT_EQ(r.status, c.status) << c.header.value_or("<none>");
    if (c.status == 401) {
      EXPECT_EQ(r.body, kBearerFailure);
      EXPECT_EQ(r.header("www-authenticate"), c.challenge) << c.header.value_or("<none>");
    }
  }
  // HTTP parsing trims trailing blanks off a header value, so a scheme
  // followed only by blanks is checked on the value itself.
  boost::asio::io_context io;
  // Here the middleware is called directly, without a listener, using a separate state. The token
  // must therefore be inserted into its sessions by hand.
  AppState state = make_app_state(base_config(true), nullptr, io.get_executor());
  state.sessions->insert(token, Clock::now());
  // A refusal comes back as a response; admission is an empty optional.
  auto blank = auth_middleware(state, std::string_view("Bearer    "));
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ((*blank)[boost::beast::http::field::www_authenticate], kInvalidChallenge);
  EXPECT_FALSE(auth_middleware(state, std::string_view("Bearer " + token)).has_value());

  // The bearer check comes before the method check on protected paths.
  EXPECT_EQ(h.send(Verb::delete_, "/api/admin/config", "").status, 401);
  EXPECT_EQ(h.send(Verb::delete_, "/api/admin/config", "", bearer(token)).status, 405);
}

TEST_F(AdminServerTest, LoginStatusLogout) {
  ServerHarness h(base_config(true), {});
  // An unknown extra field does not make the body invalid; only the wrong password is reported.
  Reply wrong = h.send(Verb::post, "/api/admin/auth/login", R"({"password":"nope","extra":1})", json_headers());
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"invalid password"})");
  // The password is taken exactly as sent, blanks included.
  EXPECT_EQ(h.send(Verb::post, "/api/admin/auth/login", R"({"password":" pw-secret"})", json_headers()).status, 401);

  Reply ok = h.send(Verb::post, "/api/admin/auth/login", R"({"password":"pw-secret"})", json_headers());
  ASSERT_EQ(ok.status, 200);
  // The token has the form of a version-4 UUID, and expires_in is 3600.
  EXPECT_TRUE(std::regex_match(ok.body, std::regex(R"(\{"token":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","expires_in":3600\})")))
      << ok.body;
  std::string token = json::parse(ok.body).value()["token"].get<std::string>();

  Reply status = h.get("/api/admin/auth/status", bearer(token));
  EXPECT_EQ(status.body, R"({"authenticated":false,"auth_required":true})");

  // After logout the same token is treated as presented but unknown, so it gets invalid_token.
  Reply out = h.send(Verb::post, "/api/admin/auth/logout", "", bearer(token));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"message":"logged out"})");
  Reply after = h.get("/api/admin/info", bearer(token));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.header("www-authenticate"), kInvalidChallenge);
}

// Shows that limits are kept per client address. Nine failures, a success, then one more failure
// are all let through. The next attempt is refused with 429 even though its password is right.
TEST_F(AdminServerTest, LoginRateLimitPerAddress) {
  ServerHarness h(base_config(true), {});
  auto attempt = [&](const std::string& pw) {
    return h.send(Verb::post, "/api/admin/auth/login", R"({"password":")" + pw + R"("})", json_headers());
  };
  for (int i = 0; i < 9; ++i) ASSERT_EQ(attempt("wrong").status, 401);
  // A success is forgiven: the count stays at nine, so one more is let through.
  ASSERT_EQ(attempt("pw-secret").status, 200);
  ASSERT_EQ(attempt("wrong").status, 401);
  Reply throttled = attempt("pw-secret");
  EXPECT_EQ(throttled.status, 429);
  auto body = json::parse(throttled.body).value();
  EXPECT_EQ(body["error"], "too many login attempts");
  uint64_t secs = body["retry_after_secs"].get<uint64_t>();
  // The bounds on the wait allow for time spent making the attempts. The Retry-After header
  // repeats the body's value.
  EXPECT_GE(secs, 50u);
  EXPECT_LE(secs, 59u);
  EXPECT_EQ(throttled.header("retry-after"), std::to_string(secs));
}

// Without a secret, admin routes need no token. Login never throttles and always answers an empty
// token with expiry 0.
TEST_F(AdminServerTest, WithoutSecretEverythingIsOpen) {
  ServerHarness h(base_config(false), {});
  EXPECT_EQ(h.get("/api/admin/admin-config").status, 200);
  EXPECT_EQ(h.get("/api/admin/auth/status").body, R"({"authenticated":false,"auth_required":false})");
  for (int i = 0; i < 12; ++i) {
    Reply r = h.send(Verb::post, "/api/admin/auth/login", R"({"password":"x"})", json_headers());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"token":"","expires_in":0})");
  }
  Reply out = h.send(Verb::post, "/api/admin/auth/logout", "");
  EXPECT_EQ(out.body, R"({"message":"logged out"})");
}

// These refusals answer in text/plain rather than the handlers' JSON. A missing content type gives
// 415, malformed JSON 400, and a wrong shape (a wrong type, a duplicate key or a non-object root)
// 422.
TEST_F(AdminServerTest, BodyRefusalsHappenBeforeHandlers) {
  AdminServerOptions opts;
  ServerHarness h(base_config(true), opts);
  std::string token = login_token(h);
  struct Case {
    std::string target;
    Verb method;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
  } cases[] = {
      {"/api/admin/auth/login", Verb::post, {}, R"({"password":"x"})", 415},
      {"/api/admin/auth/login", Verb::post, json_headers(), "{not json", 400},
      {"/api/admin/auth/login", Verb::post, json_headers(), R"({"password":1})", 422},
      {"/api/admin/auth/login", Verb::post, json_headers(), R"({"password":"a","password":"b"})", 422},
      {"/api/admin/auth/login", Verb::post, json_headers(), R"([1])", 422},
      {"/api/admin/admin-config", Verb::put, json_headers(bearer(token)), R"({"admin_secret":5})", 422},
      {"/api/admin/project", Verb::post, bearer(token), "plain", 400},
  };
  for (const auto& c : cases) {
    Reply r = h.send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.header("content-type").rfind("text/plain", 0), 0u) << c.target;
  }

  // 3 MiB: over the public limit, within the protected one.
  std::string big = R"({"password":")" + std::string(3 * 1024 * 1024, 'a') + R"("})";
  EXPECT_EQ(h.send(Verb::post, "/api/admin/auth/login", big, json_headers()).status, 413);
  std::string big_config = R"({"x":")" + std::string(3 * 1024 * 1024, 'a') + R"("})";
  // The protected limit lets this body through; it then fails config validation with 400, not 413.
  Reply reached = h.send(Verb::put, "/api/admin/config", big_config, json_headers(bearer(token)));
  EXPECT_EQ(reached.status, 400);
  EXPECT_EQ(reached.body, R"({"error":"parse root config"})");

  // Refused bodies never counted as login attempts: ten more are let through.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(h.send(Verb::post, "/api/admin/auth/login", R"({"password":"wrong"})", json_headers()).status, 401) << i;
  }
}

// Raw sockets are used so the test sees exactly what the server writes after an Expect header. A
// missing token, a wrong content type, an oversized declared length, or a body type the route
// refuses must each be answered before any 100 Continue.
TEST_F(AdminServerTest, ContinueIsWrittenOnlyAfterTheHeadChecks) {
  ServerHarness h(base_config(true), {});
  std::string token = login_token(h);
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string head;
    std::string first_answer;
  } cases[] = {
      {"POST /api/admin/project HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 99\r\n",
       "HTTP/1.1 401"},
      {"POST /api/admin/auth/login HTTP/1.1\r\nContent-Length: 10\r\n", "HTTP/1.1 415"},
      {"POST /api/admin/auth/login HTTP/1.1\r\n" + json + "Content-Length: 3000000\r\n", "HTTP/1.1 413"},
      {"POST /api/admin/project HTTP/1.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: text/plain\r\nContent-Length: 99\r\n",
       "HTTP/1.1 400"},
      {"POST /api/admin/auth/login HTTP/1.1\r\n" + json + "Content-Length: 10\r\n", "HTTP/1.1 100 Continue"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), h.port()});
    std::string head = c.head + "Host: x\r\nExpect: 100-continue\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(head));
    std::string first;
    pollfd p{s.native_handle(), POLLIN, 0};
    char buf[512];
    // Waits at most two seconds. If nothing arrives, `first` stays empty and the check fails.
    if (::poll(&p, 1, 2000) > 0) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n > 0) first.assign(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(first.substr(0, c.first_answer.size()), c.first_answer) << c.head;
  }
}

// A 500 hides its message behind the fixed body. Other statuses show the outermost context:
// "outer", not "inner".
TEST(AppErrorTest, RenderingHidesServerErrorDetail) {
  struct Case {
    AppError error;
    int status;
    std::string body;
  } cases[] = {
      {AppError::internal(Error::from_errno(ENOENT).context("read json file /x")), 500,
       R"({"error":"internal server error"})"},
      {AppError{Error("inner").context("outer"), 400}, 400, R"({"error":"outer"})"},
      {AppError::payload_too_large("too big"), 413, R"({"error":"too big"})"},
      {AppError::conflict("busy"), 409, R"({"error":"busy"})"},
  };
  for (const auto& c : cases) {
    http::Response r = finish(c.error);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body().text, c.body);
    EXPECT_EQ(r[boost::beast::http::field::content_type], "application/json");
  }
}

// A stop that arrives while a restart command runs still lets that request finish with 200. The
// idle connection, which never sent a request, is closed.
TEST_F(AdminServerTest, DrainAnswersRequestsUnderWayAndClosesIdleOnes) {
  AdminConfig cfg = base_config(false);
  const fs::path started = dir_.path() / "restart-started";
  std::string script = write_script(dir_.path() / "slow.sh", ": > '" + started.string() + "'; sleep 0.5");
  cfg.restart_command = RestartCommand{script, {}};
  auto h = std::make_unique<ServerHarness>(cfg);

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), h->port()});

  Reply slow;
  std::thread client([&] { slow = h->send(Verb::post, "/api/admin/restart", ""); });
  // The stop comes while the restart command runs.
  ASSERT_TRUE(pelmora::testing::wait_until([&] { return fs::exists(started); }, std::chrono::seconds(30)));
  // Called while the script is running, after the `started` marker appears.
  h->stop();
  client.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, R"({"message":"services restart completed"})");
  EXPECT_TRUE(h->stopped());
  char byte;
  boost::system::error_code ec;
  // Blocks until the server closes the idle socket; a set error code shows it was closed.
  idle.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "idle connection should be closed";
}

}  // namespace
}  // namespace pelmora::admin

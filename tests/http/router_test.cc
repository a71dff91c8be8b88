/*
 * Tests Router: what add accepts, what match returns (kind, decoded params, Allow list), how merge
 * treats conflicts and fallbacks, and guards run end to end through exchange_in_memory. The helper
 * run executes a matched handler coroutine on its own io_context, and each route answers with a
 * fixed body, so the body shows which route matched.
 */
#include "http/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/memory_session.h"

namespace pelmora::http {
namespace {

using Kind = Router::Match::Kind;
using pelmora::testing::exchange_in_memory;

Handler answer(std::string body) {
  return [body](const RequestContext&) { return make_response(HttpStatus::ok, "text/plain", body); };
}

// The body of what `handler` answers to `method` on `path`.
std::string run(const AsyncHandler& handler, Verb method, const std::string& path) {
  Request req{method, path, 11};
  boost::asio::ip::tcp::endpoint peer;
  std::string ip;
  Params params;
  // The context refers to locals; run() on the io_context returns only after the coroutine ends,
  // so they outlive every use.
  RequestContext ctx{req, path, "", params, peer, ip};
  boost::asio::io_context ioc;
  std::string body;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { body = (co_await handler(ctx)).body().text; },
      boost::asio::detached);
  ioc.run();
  return body;
}

TEST(RouterTest, MatchesLiteralsAndWildcards) {
  Router r;
  ASSERT_TRUE(r.add(Verb::get, "/interfaces/*path", answer("wild")).ok());
  ASSERT_TRUE(r.add(Verb::get, "/files/*rest", answer("wild")).ok());
  ASSERT_TRUE(r.add(Verb::get, "/files/special", answer("exact")).ok());
  ASSERT_TRUE(r.add(Verb::get, "/files/deeper/*rest", answer("deeper")).ok());
  ASSERT_TRUE(r.add(Verb::post, "/files/x/meta", answer("post")).ok());
  ASSERT_TRUE(r.add_upgrade("/ws", [](Upgrade&&) {}).ok());

  struct Case {
    Verb method;
    std::string path;
    Kind kind;
    std::vector<std::pair<std::string, std::string>> params = {};
    std::string allow = "";
    std::string body = "";
  } cases[] = {
      {Verb::get, "/interfaces/h%201", Kind::kHandler, {{"path", "h 1"}}, "", "wild"},
      {Verb::get, "/interfaces/", Kind::kHandler, {{"path", ""}}, "", "wild"},
      {Verb::get, "/interfaces", Kind::kNotFound},
      {Verb::get, "/files/", Kind::kHandler, {{"rest", ""}}, "", "wild"},
      {Verb::get, "/files/a/b%2Fc", Kind::kHandler, {{"rest", "a/b/c"}}, "", "wild"},
      {Verb::get, "/files", Kind::kNotFound},
      {Verb::get, "/filesx/a", Kind::kNotFound},
      {Verb::get, "/files/special", Kind::kHandler, {}, "", "exact"},  // exact beats wildcard
      {Verb::get, "/files/special/", Kind::kHandler, {{"rest", "special/"}}, "", "wild"},
      {Verb::get, "/files/deeper/x", Kind::kHandler, {{"rest", "x"}}, "", "deeper"},  // the longer prefix
      {Verb::post, "/files/x/meta", Kind::kHandler, {}, "", "post"},
      {Verb::get, "/files/x/meta", Kind::kMethodNotAllowed, {}, "POST"},
      {Verb::head, "/interfaces/x", Kind::kHandler, {{"path", "x"}}, "", "wild"},
      {Verb::delete_, "/interfaces/x", Kind::kMethodNotAllowed, {}, "GET, HEAD"},
      {Verb::get, "/ws", Kind::kUpgrade},
      {Verb::post, "/ws", Kind::kMethodNotAllowed, {}, "GET"},
      {Verb::get, "/interfaces/%ff", Kind::kBadPath},
      {Verb::get, "/files/%zz", Kind::kBadPath},
      {Verb::get, "*", Kind::kBadPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Router::Match m = r.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.params, c.params);
    EXPECT_EQ(m.allow, c.allow);
    if (c.kind == Kind::kHandler) {
      ASSERT_NE(m.handler, nullptr);
      EXPECT_EQ(run(*m.handler, c.method, c.path), c.body);
    }
  }
}

TEST(RouterTest, RejectsMalformedAndConflictingRoutes) {
  Router r;
  ASSERT_TRUE(r.add(Verb::get, "/a/*rest", answer("a")).ok());
  // These fail: an empty path, a missing leading slash, an unnamed wildcard, a wildcard before the
  // end, braces, and "*" inside a segment.
  for (std::string bad : {"", "no-slash", "/x/*", "/*rest/more", "/{id}", "/a{b}", "/x/{y", "/a*b"}) {
    EXPECT_FALSE(r.add(Verb::get, bad, answer("")).ok()) << bad;
  }
  // A second wildcard on the same prefix and method conflicts whatever its parameter name; an
  // upgrade route there is refused as well.
  EXPECT_EQ(r.add(Verb::get, "/a/*other", answer("")).error().message(), "conflicting route GET /a/*other");
  EXPECT_FALSE(r.add_upgrade("/a/*x", [](Upgrade&&) {}).ok());
  EXPECT_TRUE(r.add(Verb::post, "/a/*other", answer("")).ok());  // another method is fine
}

TEST(RouterTest, MergeKeepsOwnFallbackAndRefusesConflictsWhole) {
  Router base;
  ASSERT_TRUE(base.add(Verb::get, "/healthz", answer("ok")).ok());
  base.set_fallback(answer("static"));

  Router ws;
  ASSERT_TRUE(ws.add_upgrade("/ws", [](Upgrade&&) {}).ok());
  ws.set_fallback(answer("other"));

  Router clash;
  ASSERT_TRUE(clash.add_upgrade("/new", [](Upgrade&&) {}).ok());
  ASSERT_TRUE(clash.add_upgrade("/healthz", [](Upgrade&&) {}).ok());
  // One conflicting route fails the whole merge, so "/new" below stays unrouted.
  Status refused = base.merge(std::move(clash));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "conflicting route /healthz");
  EXPECT_EQ(base.match(Verb::get, "/new").kind, Kind::kFallback);  // nothing half-merged

  ASSERT_TRUE(base.merge(std::move(ws)).ok());
  EXPECT_EQ(base.match(Verb::get, "/ws").kind, Kind::kUpgrade);
  EXPECT_EQ(base.match(Verb::get, "/healthz").kind, Kind::kHandler);
  Router::Match fb = base.match(Verb::put, "/elsewhere");
  ASSERT_EQ(fb.kind, Kind::kFallback);

  // The fallback that stayed is the base's.
  EXPECT_EQ(run(*fb.handler, Verb::put, "/elsewhere"), "static");

  Router empty;
  // An empty router takes the fallback of the router merged into it, because it had none of its
  // own.
  ASSERT_TRUE(empty.merge(std::move(base)).ok());
  EXPECT_EQ(empty.match(Verb::get, "/x").kind, Kind::kFallback);  // taken when it had none
}

// A streamed route that echoes its body, read within 16 bytes.
StreamHandler echo_body() {
  // Any failure while reading more than 16 bytes answers 413 instead of echoing.
  return [](const RequestContext&, RequestBody& body) -> boost::asio::awaitable<Response> {
    std::string kept;
    RequestBody::Failure failure = co_await consume_body(body, 16, &kept);
    if (failure != RequestBody::Failure::kNone) co_return make_empty(HttpStatus::payload_too_large);
    co_return make_response(HttpStatus::ok, "text/plain", "got " + kept);
  };
}

// Builds a raw HTTP/1.1 request whose Content-Length matches the body.
std::string post(std::string_view method, std::string_view path, std::string_view headers, std::string_view body) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(RouterTest, GuardAnswersBeforeTheRouteAndBeforeItsMethodRefusal) {
  Router open;
  ASSERT_TRUE(open.add_stream(Verb::post, "/open", echo_body()).ok());
  Router guarded;
  ASSERT_TRUE(guarded.add_stream(Verb::post, "/locked", echo_body()).ok());
  ASSERT_TRUE(guarded.add_stream(Verb::put, "/locked", echo_body()).ok());
  ASSERT_TRUE(guarded
                  .guard([](const RequestContext& ctx) -> std::optional<Response> {
                    if (ctx.request["X-Key"] == "k") return std::nullopt;
                    return make_empty(HttpStatus::unauthorized);
                  })
                  .ok());
  // The guard set on the guarded router comes along in the merge and covers only its paths, so
  // "/open" stays unguarded.
  ASSERT_TRUE(open.merge(std::move(guarded)).ok());
  auto router = std::make_shared<const Router>(std::move(open));

  struct Case {
    std::string request;
    std::string starts;
    std::string contains = "";
  } cases[] = {
      {post("POST", "/locked", "", "abc"), "HTTP/1.1 401"},
      {post("DELETE", "/locked", "", "abc"), "HTTP/1.1 401"},  // no 405 before the guard
      {post("POST", "/locked", "X-Key: k\r\n", "abc"), "HTTP/1.1 200", "got abc"},
      {post("PUT", "/locked", "X-Key: k\r\n", "abc"), "HTTP/1.1 200", "got abc"},
      {post("DELETE", "/locked", "X-Key: k\r\n", "abc"), "HTTP/1.1 405", "Allow: POST, PUT"},
      {post("POST", "/open", "", "abc"), "HTTP/1.1 200", "got abc"},
      // The refusal of a path whose routes read their own body reads none.
      {post("GET", "/open", "", std::string(64, 'x')), "HTTP/1.1 405", "Allow: POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 30));
    std::string out = exchange_in_memory(router, ServeOptions{}, c.request);
    // rfind at position 0 checks the prefix; an empty contains string is always found.
    EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
    EXPECT_NE(out.find(c.contains), std::string::npos) << out;
  }

  // A guard stands only before streamed routes, and a guarded path takes
  // no further handler.
  Router mixed;
  ASSERT_TRUE(mixed.add(Verb::get, "/whole", answer("w")).ok());
  // A guard is refused on a router with a non-streamed route. Once a path is guarded it takes no
  // further route, and merging it into a router that already has that path fails.
  EXPECT_FALSE(mixed.guard([](const RequestContext&) { return std::optional<Response>(); }).ok());
  Router locked;
  ASSERT_TRUE(locked.add_stream(Verb::post, "/l", echo_body()).ok());
  ASSERT_TRUE(locked.guard([](const RequestContext&) { return std::optional<Response>(); }).ok());
  EXPECT_FALSE(locked.add_stream(Verb::get, "/l", echo_body()).ok());
  Router other;
  ASSERT_TRUE(other.add_stream(Verb::get, "/l", echo_body()).ok());
  EXPECT_FALSE(other.merge(std::move(locked)).ok());
}

}  // namespace
}  // namespace pelmora::http

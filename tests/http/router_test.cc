#include "http/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace pelmora::http {
namespace {

using Kind = Router::Match::Kind;

Handler answer(std::string body) {
  return [body](const RequestContext&) { return make_response(HttpStatus::ok, "text/plain", body); };
}

TEST(RouterTest, MatchesLiteralsParametersAndWildcards) {
  Router r;
  ASSERT_TRUE(r.add(Verb::get, "/interfaces/{handset_id}", answer("param")).ok());
  ASSERT_TRUE(r.add(Verb::get, "/files/*rest", answer("wild")).ok());
  ASSERT_TRUE(r.add(Verb::get, "/files/special", answer("exact")).ok());
  ASSERT_TRUE(r.add(Verb::post, "/files/{name}/meta", answer("post")).ok());
  ASSERT_TRUE(r.add_upgrade("/ws", [](Upgrade&&) {}).ok());

  struct Case {
    Verb method;
    std::string path;
    Kind kind;
    std::vector<std::pair<std::string, std::string>> params = {};
    std::string allow = "";
  } cases[] = {
      {Verb::get, "/interfaces/h%201", Kind::kHandler, {{"handset_id", "h 1"}}},
      {Verb::get, "/interfaces/", Kind::kNotFound},      // a parameter is never empty
      {Verb::get, "/interfaces/a/b", Kind::kNotFound},   // and one segment only
      {Verb::get, "/files/", Kind::kHandler, {{"rest", ""}}},
      {Verb::get, "/files/a/b%2Fc", Kind::kHandler, {{"rest", "a/b/c"}}},
      {Verb::get, "/files", Kind::kNotFound},
      {Verb::get, "/files/special", Kind::kHandler, {}},  // exact beats wildcard
      {Verb::post, "/files/x/meta", Kind::kHandler, {{"name", "x"}}},
      {Verb::get, "/files/x/meta", Kind::kMethodNotAllowed, {}, "POST"},
      {Verb::head, "/interfaces/x", Kind::kHandler, {{"handset_id", "x"}}},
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
    EXPECT_EQ(m.head_as_get, c.method == Verb::head && c.kind == Kind::kHandler);
  }
}

TEST(RouterTest, RejectsMalformedAndConflictingRoutes) {
  Router r;
  ASSERT_TRUE(r.add(Verb::get, "/a/{id}", answer("a")).ok());
  for (std::string bad : {"", "no-slash", "/x/*", "/*rest/more", "/{}", "/a{b}", "/x/{y"}) {
    EXPECT_FALSE(r.add(Verb::get, bad, answer("")).ok()) << bad;
  }
  EXPECT_EQ(r.add(Verb::get, "/a/{other}", answer("")).error().message(), "conflicting route GET /a/{other}");
  EXPECT_FALSE(r.add_upgrade("/a/{x}", [](Upgrade&&) {}).ok());
  EXPECT_TRUE(r.add(Verb::post, "/a/{other}", answer("")).ok());  // another method is fine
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
  Request req{Verb::put, "/elsewhere", 11};
  boost::asio::ip::tcp::endpoint peer;
  std::string ip;
  Params params;
  RequestContext ctx{req, "/elsewhere", "", params, peer, ip};
  boost::asio::io_context ioc;
  std::string body;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { body = (co_await (*fb.handler)(ctx)).body().text; },
      boost::asio::detached);
  ioc.run();
  EXPECT_EQ(body, "static");

  Router empty;
  ASSERT_TRUE(empty.merge(std::move(base)).ok());
  EXPECT_EQ(empty.match(Verb::get, "/x").kind, Kind::kFallback);  // taken when it had none
}

}  // namespace
}  // namespace pelmora::http

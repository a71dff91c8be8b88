#include <gtest/gtest.h>

#include "ws/bootstrap/build_ws_router.h"
#include "ws/ws_fixture.h"

namespace pelmora::ws {
namespace {

using testing::ServiceFixture;
using testing::TempDir;

TEST(PrepareRuntimeTest, BuildsSharedStateWithTheServerIdentity) {
  ServiceFixture f;
  ASSERT_TRUE(f.prepared.has_value());
  ASSERT_NE(f.state().secure_ctx, nullptr);
  EXPECT_EQ(f.state().secure_ctx->identifier(), "unit");
  ASSERT_NE(f.state().outbox, nullptr);
  ASSERT_NE(f.state().layouts, nullptr);

  // The bus has handed its one receiver out.
  auto again = state::prepare_runtime(config::AppConfig::defaults(), f.handsets, f.bus, f.engine,
                                      f.blocking.get_executor(), f.dir.file("identity.json"), f.dir.file("device.key"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "panel receiver already taken (EventBus::take_panel_receiver)");
}

TEST(PrepareRuntimeTest, UnusableIdentityFilesNameBothPaths) {
  TempDir dir;
  const std::string good_id = dir.file("identity.json"), good_key = dir.file("device.key");
  testing::write_file(good_id, R"({"device_id": "x"})");
  ASSERT_TRUE(testing::generate_key(good_key));
  testing::write_file(dir.file("not-json.json"), "{device_id");
  ASSERT_TRUE(testing::generate_key(dir.file("x25519.key"), "x25519"));

  struct Case {
    std::string identity, key;
  };
  Case cases[] = {
      {dir.file("missing.json"), good_key},
      {dir.file("not-json.json"), good_key},
      {good_id, dir.file("x25519.key")},
      {good_id, dir.file("missing.key")},
  };
  boost::asio::thread_pool blocking(1);
  boost::asio::io_context ioc;
  for (const auto& c : cases) {
    auto bus = std::make_shared<bus::EventBus>(ioc.get_executor());
    auto r = state::prepare_runtime(config::AppConfig::defaults(), nullptr, bus, nullptr, blocking.get_executor(),
                                    c.identity, c.key);
    ASSERT_FALSE(r.ok()) << c.identity << " " << c.key;
    const std::string& msg = r.error().message();
    size_t id_at = msg.find(c.identity), key_at = msg.find(c.key);
    ASSERT_NE(id_at, std::string::npos) << msg;
    ASSERT_NE(key_at, std::string::npos) << msg;
    EXPECT_LT(id_at, key_at) << msg;
    // Nothing was taken from the bus on failure.
    EXPECT_TRUE(bus->take_panel_receiver().has_value());
  }
}

TEST(BuildWsRouterTest, RefusesPathsThatCannotBeExactRoutes) {
  TempDir dir;
  testing::write_file(dir.file("identity.json"), "{}");
  ASSERT_TRUE(testing::generate_key(dir.file("device.key")));
  boost::asio::thread_pool blocking(1);
  boost::asio::io_context ioc;
  struct Case {
    std::vector<std::string> paths;
    bool ok;
  };
  Case cases[] = {
      {{"/ui-panel", "/ws", "/ui", "/web-client"}, true},
      {{}, true},
      {{"ws"}, false},
      {{"/a/{id}"}, false},
      {{"/a/*rest"}, false},
      {{"/a", "/a"}, false},
  };
  for (const auto& c : cases) {
    config::AppConfig cfg = config::AppConfig::defaults();
    cfg.ws_paths = c.paths;
    auto handsets = std::make_shared<const handset::HandsetManager>(handset::HandsetManager::empty("/nonexistent"));
    auto engine = std::make_shared<event::EventHandler>(handsets);
    auto r = bootstrap::build_ws_router(ioc.get_executor(), cfg, handsets,
                                        std::make_shared<bus::EventBus>(ioc.get_executor()), engine,
                                        blocking.get_executor(), dir.file("identity.json"), dir.file("device.key"));
    EXPECT_EQ(r.ok(), c.ok) << (c.paths.empty() ? "(none)" : c.paths[0]);
    if (r.ok()) {
      for (const auto& p : c.paths) {
        EXPECT_EQ(r->router.match(http::Verb::get, p).kind, http::Router::Match::Kind::kUpgrade) << p;
      }
      EXPECT_NE(r->router.match(http::Verb::get, "/other").kind, http::Router::Match::Kind::kUpgrade);
    }
  }
  // Stop the dispatcher tasks: their receivers end with the buses.
  ioc.poll();
}

}  // namespace
}  // namespace pelmora::ws

#include "ws/client/layout_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/json.h"
#include "ws/ws_fixture.h"

namespace pelmora::ws::client {
namespace {

using json::Json;
using testing::run;

class LayoutCacheTest : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("handsets.json"); }
  // Replaced the way an upload replaces it: a new file renamed over the old.
  void replace(const std::string& text) {
    testing::write_file(path() + ".new", text);
    ASSERT_EQ(std::rename((path() + ".new").c_str(), path().c_str()), 0);
  }
  std::optional<Json> layout(const std::string& id) {
    auto reply = run(cache.answer(id));
    if (!reply) return std::nullopt;
    return Json::parse(*reply->text);
  }

  boost::asio::thread_pool blocking{1};
  testing::TempDir dir;
  LayoutCache cache{dir.file("handsets.json"), blocking.get_executor()};
};

TEST_F(LayoutCacheTest, AStormOfRequestsReadsTheFileOnceAndSharesOneText) {
  replace(R"({"h1": {"handset": {"name": "Lobby"}, "type": "handset_message"}, "h2": {"handset": {}}})");
  boost::asio::io_context ioc;
  std::vector<std::optional<Reply>> replies(20);
  for (auto& slot : replies)
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { slot = co_await cache.answer("h1"); }, boost::asio::detached);
  ioc.run();

  EXPECT_EQ(cache.loads(), 1u);
  for (const auto& r : replies) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, replies[0]->text) << "one rendering for every panel";
  }
  EXPECT_EQ(replies[0]->message_type, "handset_message");
  EXPECT_EQ(Json::parse(*replies[0]->text)["handset"]["handset_id"], "h1");
  // The other entries came with the same reading.
  EXPECT_TRUE(layout("h2").has_value());
  EXPECT_EQ(cache.loads(), 1u);
}

TEST_F(LayoutCacheTest, AReplacedFileIsWhatTheNextRequestIsAnsweredFrom) {
  replace(R"({"h1": {"handset": {"name": "v1"}}})");
  EXPECT_EQ((*layout("h1"))["handset"]["name"], "v1");
  replace(R"({"h1": {"handset": {"name": "v2"}}})");
  EXPECT_EQ((*layout("h1"))["handset"]["name"], "v2");
  // Rewritten in place, longer.
  testing::write_file(path(), R"({"h1": {"handset": {"name": "v3, longer"}}})");
  EXPECT_EQ((*layout("h1"))["handset"]["name"], "v3, longer");
  replace(R"({"h9": {}})");
  EXPECT_FALSE(layout("h1").has_value());
  EXPECT_EQ(cache.loads(), 4u);
}

TEST_F(LayoutCacheTest, NoAnswerFromAFileThatIsMissingBrokenOrNoObject) {
  EXPECT_FALSE(layout("h1").has_value()) << "missing";
  struct Case {
    const char* what;
    const char* text;
  };
  for (const Case& c : {Case{"broken", R"({"h1": {)"}, Case{"array", R"([{"h1": {}}])"},
                        Case{"string", R"("h1")"}, Case{"empty", ""}}) {
    replace(c.text);
    const uint64_t before = cache.loads();
    EXPECT_FALSE(layout("h1").has_value()) << c.what;
    EXPECT_FALSE(layout("h1").has_value()) << c.what;
    EXPECT_EQ(cache.loads(), before + 1) << c.what << ": read once while it stays the same";
  }
  // Mended, it answers at once.
  replace(R"({"h1": 7})");
  auto reply = run(cache.answer("h1"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply->text, "7");
  EXPECT_EQ(reply->message_type, "reply");
}

}  // namespace
}  // namespace pelmora::ws::client

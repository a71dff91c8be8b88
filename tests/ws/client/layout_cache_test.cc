#include "ws/client/layout_cache.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/fd.h"
#include "common/file_info.h"
#include "common/json.h"
#include "common/wall_clock.h"
#include "testing/ramfs.h"
#include "ws/ws_fixture.h"

namespace pelmora::ws::client {
namespace {

using json::Json;
using testing::run;

// Writes `text` over the start of the file, in place: no new inode, no
// truncation.
bool overwrite(const std::string& path, const std::string& text) {
  file::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.get() >= 0 && ::pwrite(fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// Dates the file's modification `offset` from now (its change time becomes now).
bool date(const std::string& path, std::chrono::seconds offset) {
  struct timespec times[2] {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(wall_clock::now_ns() / 1'000'000'000 + offset.count());
  times[1].tv_nsec = 123456789;  // not a whole second, which would look like a coarse file system
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Until the file's times are older than their granularity.
void wait_until_settled(const std::string& path) {
  for (;;) {
    Result<file::FileInfo> info = file::stat_info(path);
    if (!info.ok() || !file::identity_is_racy(*info, wall_clock::now_ns())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Counts the opens of one file in a directory, as the kernel reports them:
// every reading of the file opens it, a look at its identity does not. The
// closes are watched too, for the kernel merges an event into an identical
// one still unread.
class OpenCounter {
 public:
  OpenCounter(const std::string& dir, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_OPEN | IN_CLOSE), 0);
  }
  // The opens since the last call.
  int taken() {
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if ((ev->mask & IN_OPEN) && ev->len > 0 && std::string_view(ev->name) == name_) ++opens;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return opens;
  }

 private:
  file::Fd fd_;
  std::string name_;
};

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

  // The answers the cache holds now: the same pointer while nothing is rendered anew.
  std::shared_ptr<const LayoutAnswers> answers() { return run(cache.current()); }

  boost::asio::thread_pool blocking{1};
  testing::TempDir dir;
  LayoutCache cache{dir.file("handsets.json"), blocking.get_executor()};
  OpenCounter opens{dir.path().string(), "handsets.json"};
};

TEST_F(LayoutCacheTest, AStormOfRequestsReadsTheFileOnceAndSharesOneText) {
  replace(R"({"h1": {"handset": {"name": "Lobby"}, "type": "handset_message"}, "h2": {"handset": {}}})");
  wait_until_settled(path());
  opens.taken();
  boost::asio::io_context ioc;
  std::vector<std::optional<Reply>> replies(20);
  for (auto& slot : replies)
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { slot = co_await cache.answer("h1"); }, boost::asio::detached);
  ioc.run();

  EXPECT_EQ(opens.taken(), 1) << "one reading for the whole storm";
  for (const auto& r : replies) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, replies[0]->text) << "one rendering for every panel";
  }
  EXPECT_EQ(replies[0]->message_type, "handset_message");
  EXPECT_EQ(Json::parse(*replies[0]->text)["handset"]["handset_id"], "h1");
  // The other entries came with the same reading.
  EXPECT_TRUE(layout("h2").has_value());
  EXPECT_EQ(opens.taken(), 0);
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
    wait_until_settled(path());
    opens.taken();
    EXPECT_FALSE(layout("h1").has_value()) << c.what;
    EXPECT_FALSE(layout("h1").has_value()) << c.what;
    EXPECT_EQ(opens.taken(), 1) << c.what << ": read once while it stays the same";
  }
  // Mended, it answers at once.
  replace(R"({"h1": 7})");
  auto reply = run(cache.answer("h1"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply->text, "7");
  EXPECT_EQ(reply->message_type, "reply");
}

// A reading of a file whose times are not yet older than their granularity
// is checked by content at every later request (read again and compared,
// never rendered again while the bytes stay), and once a reading finds the
// times old, the identity alone answers.
TEST_F(LayoutCacheTest, ARacyReadingIsCheckedByContentUntilTheTimesAreOld) {
  replace(R"({"h1": {"handset": {"name": "v1"}}})");
  // Dated an hour ahead, the file stays racy all the while.
  ASSERT_TRUE(date(path(), std::chrono::hours(1)));
  EXPECT_EQ((*layout("h1"))["handset"]["name"], "v1");
  const auto first = answers();
  opens.taken();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*layout("h1"))["handset"]["name"], "v1");
    EXPECT_EQ(opens.taken(), 1) << "read again and compared";
  }
  EXPECT_EQ(answers(), first) << "never rendered again while the bytes stay";

  // Dated back: a new identity, so rendered again; its change time is now.
  ASSERT_TRUE(date(path(), -std::chrono::hours(1)));
  EXPECT_EQ((*layout("h1"))["handset"]["name"], "v1");
  const auto second = answers();
  EXPECT_NE(second, first);
  wait_until_settled(path());
  // At most one check finds the times old; from then on nothing is read.
  EXPECT_EQ((*layout("h1"))["handset"]["name"], "v1");
  opens.taken();
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*layout("h1"))["handset"]["name"], "v1");
  EXPECT_EQ(opens.taken(), 0);
  EXPECT_EQ(answers(), second);
}

// On a file system whose times stay put within a clock tick (a ramfs), a
// rewrite of the same size right after a reading keeps the file's
// identity; the next request is answered from the new bytes all the same.
TEST(LayoutCacheRacyTest, ARewriteThatKeepsTheIdentityIsServedAtTheNextRequest) {
  pelmora::testing::RamfsDir ram;
  if (!ram.error().empty()) GTEST_SKIP() << "no ramfs to mount: " << ram.error();
  boost::asio::thread_pool blocking{1};
  const std::string path = ram.file("handsets.json");
  LayoutCache cache{path, blocking.get_executor()};
  auto name = [&] {
    auto reply = run(cache.answer("h1"));
    return reply ? Json::parse(*reply->text)["handset"]["name"].get<std::string>() : "";
  };
  int kept = 0;
  for (int trial = 0; trial < 200 && kept < 5; ++trial) {
    SCOPED_TRACE(trial);
    testing::write_file(path, R"({"h1": {"handset": {"name": "before"}}})");
    ASSERT_EQ(name(), "before");
    Result<file::FileInfo> read = file::stat_info(path);
    ASSERT_TRUE(overwrite(path, R"({"h1": {"handset": {"name": "after!"}}})"));
    Result<file::FileInfo> rewritten = file::stat_info(path);
    ASSERT_TRUE(read.ok() && rewritten.ok());
    if (rewritten->same_identity(*read)) ++kept;
    ASSERT_EQ(name(), "after!");
  }
  EXPECT_GT(kept, 0) << "no rewrite kept the identity: the race was never met";
}

}  // namespace
}  // namespace pelmora::ws::client

// The run-loop guard against the real fault: Beast reading a chunked request
// whose trailer field is too long for its header container throws from the
// composed read's own handler, where no coroutine can catch it.
#include "logging/run_guard.h"

#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "logging/log.h"

namespace pelmora::logging {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

// A reader of one request whose trailer field is one byte too long, and
// another task beside it on the same io_context.
class ThrowingReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::local::connect_pair(server_, client_);
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                          std::string(65534, 't') + "\r\n\r\n";
    asio::write(client_, asio::buffer(request));
    asio::co_spawn(ioc_, [this]() { return read_request(); }, asio::detached);
    asio::co_spawn(ioc_, [this]() { return tick(); }, asio::detached);
  }

  asio::awaitable<void> read_request() {
    struct Mark {
      bool& destroyed;
      ~Mark() { destroyed = true; }
    } mark{frame_destroyed_};
    try {
      boost::beast::flat_buffer buffer;
      bhttp::request_parser<bhttp::string_body> parser;
      co_await bhttp::async_read(server_, buffer, parser, asio::use_awaitable);
      read_done_ = true;
    } catch (...) {
      caught_in_coroutine_ = true;
    }
  }

  asio::awaitable<void> tick() {
    asio::steady_timer timer(ioc_);
    for (int i = 0; i < 3; ++i) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
      ++other_task_ticks_;
    }
  }

  asio::io_context ioc_;
  Socket server_{ioc_}, client_{ioc_};
  bool read_done_ = false;
  bool caught_in_coroutine_ = false;
  bool frame_destroyed_ = false;
  int other_task_ticks_ = 0;
};

TEST_F(ThrowingReadTest, WithoutTheGuardTheExceptionLeavesRun) {
  EXPECT_THROW(ioc_.run(), std::length_error);
  EXPECT_FALSE(caught_in_coroutine_);
  // run() may be called again and finishes the rest.
  ioc_.run();
  EXPECT_EQ(other_task_ticks_, 3);
}

TEST_F(ThrowingReadTest, WithTheGuardItEndsOnlyItsTaskAndIsLogged) {
  init("info");
  ::testing::internal::CaptureStdout();
  run_guarded(ioc_, "pelmora_server::runtime");
  std::string log = ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(read_done_);
  EXPECT_FALSE(caught_in_coroutine_);
  EXPECT_TRUE(frame_destroyed_);  // the task's state is released, its socket with it
  EXPECT_EQ(other_task_ticks_, 3);
  EXPECT_NE(log.find("handler failed; the run loop goes on error=field value too large"), std::string::npos)
      << log;
}

TEST(RunGuardTest, StepGuardCountsAThrowingHandlerAsOneRun) {
  asio::io_context ioc;
  asio::post(ioc, [] { throw std::runtime_error("boom"); });
  bool second = false;
  asio::post(ioc, [&] { second = true; });
  std::size_t runs = 0;
  while (std::size_t n = step_guarded("pelmora_server::mqtt_broker", [&] { return ioc.run_one(); })) runs += n;
  EXPECT_EQ(runs, 2u);
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace pelmora::logging

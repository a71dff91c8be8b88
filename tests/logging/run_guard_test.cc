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

struct Outcome {
  bool read_done = false;
  bool caught_in_coroutine = false;
  bool frame_destroyed = false;
  int other_task_ticks = 0;
};

// A reader of one oversized request, and another task beside it.
void spawn_tasks(asio::io_context& ioc, Socket& server, Outcome& out) {
  struct Mark {
    bool& destroyed;
    ~Mark() { destroyed = true; }
  };
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        Mark mark{out.frame_destroyed};
        try {
          boost::beast::flat_buffer buffer;
          bhttp::request_parser<bhttp::string_body> parser;
          co_await bhttp::async_read(server, buffer, parser, asio::use_awaitable);
          out.read_done = true;
        } catch (...) {
          out.caught_in_coroutine = true;
        }
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ioc);
        for (int i = 0; i < 3; ++i) {
          timer.expires_after(std::chrono::milliseconds(20));
          co_await timer.async_wait(asio::use_awaitable);
          ++out.other_task_ticks;
        }
      },
      asio::detached);
}

void send_oversized_trailer(Socket& client) {
  std::string request = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                        std::string(65534, 't') + "\r\n\r\n";
  asio::write(client, asio::buffer(request));
}

TEST(RunGuardTest, WithoutTheGuardTheExceptionLeavesRun) {
  asio::io_context ioc;
  Socket server(ioc), client(ioc);
  asio::local::connect_pair(server, client);
  send_oversized_trailer(client);
  Outcome out;
  spawn_tasks(ioc, server, out);
  EXPECT_THROW(ioc.run(), std::length_error);
  EXPECT_FALSE(out.caught_in_coroutine);
  // run() may be called again and finishes the rest.
  ioc.run();
  EXPECT_EQ(out.other_task_ticks, 3);
}

TEST(RunGuardTest, AThrowingHandlerEndsOnlyItsTaskAndIsLogged) {
  init("info");
  asio::io_context ioc;
  Socket server(ioc), client(ioc);
  asio::local::connect_pair(server, client);
  send_oversized_trailer(client);
  Outcome out;
  spawn_tasks(ioc, server, out);

  ::testing::internal::CaptureStdout();
  run_guarded(ioc, "pelmora_server::runtime");
  std::string log = ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(out.read_done);
  EXPECT_FALSE(out.caught_in_coroutine);
  EXPECT_TRUE(out.frame_destroyed);  // the task's state is released, its socket with it
  EXPECT_EQ(out.other_task_ticks, 3);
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

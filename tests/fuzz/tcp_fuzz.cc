// The controller TCP connection from its first byte to its close: the input
// bytes are what a controller sends (then it half-closes), over an in-process
// socket pair into the real connection code (framing, parsing, command
// router, writer). Every reply line is a JSON object, at most two per line
// received; the connection ends by itself and what it sends ends with a
// whole line; its panel messages are JSON objects.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/core.h"
#include "common/json.h"
#include "testing/command_model.h"
#include "testing/panel_probe.h"
#include "connectors/tcp/connector.h"
#include "connectors/tcp/session.h"
#include "fuzz/fuzz_support.h"

namespace tcp = pelmora::connectors::tcp;
namespace json = pelmora::json;
namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

std::shared_ptr<const pelmora::handset::HandsetManager> g_model;

asio::awaitable<void> send_all(stream_protocol::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  s.shutdown(stream_protocol::socket::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(stream_protocol::socket& s, std::string& out) {
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return;
  }
}

void check_replies(std::string_view replies, size_t input_lines) {
  FUZZ_CHECK(replies.empty() || replies.back() == '\n');
  size_t count = 0;
  while (!replies.empty()) {
    std::string_view line = pelmora::fuzz::take_line(replies);
    auto v = json::parse(line);
    FUZZ_CHECK(v.ok() && v->is_object());
    ++count;
  }
  // At most two replies (a result and an error) per line received.
  FUZZ_CHECK(count <= 2 * input_lines);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_model = pelmora::testing::command_model();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = pelmora::fuzz::as_text(data, size);
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);

  asio::io_context io;
  auto core = std::make_shared<pelmora::core::Core>(io.get_executor(), *g_model, pelmora::core::CoreOptions{});
  // A panel on each handset reads what the commands send.
  pelmora::testing::PanelProbe home(*core), other(*core);
  home.attach("H1");
  other.attach("H2");
  tcp::TcpConnector connector{120, "tcp-fuzz", core, 0};
  auto store = std::make_shared<tcp::SessionStore>();

  asio::ip::tcp::socket server(io);
  server.assign(asio::ip::tcp::v4(), fds[0]);
  stream_protocol::socket controller(io);
  controller.assign(stream_protocol(), fds[1]);

  bool ended = false;
  std::string replies;
  // The handler holds the session until run() has begun holding itself.
  auto session = std::make_shared<tcp::Session>(std::move(server), connector, store);
  asio::co_spawn(io, session->run(), [&, session](std::exception_ptr e) {
    FUZZ_CHECK(!e);
    ended = true;
  });
  asio::co_spawn(io, send_all(controller, input), asio::detached);
  asio::co_spawn(io, receive_all(controller, replies), asio::detached);
  io.run();
  FUZZ_CHECK(ended);

  size_t lines = 1;
  for (char c : input) lines += c == '\n';
  check_replies(replies, lines);
  for (auto* panel : {&home, &other}) {
    for (const std::string& text : panel->read()) {
      auto m = json::parse(text);
      FUZZ_CHECK(m.ok() && m->is_object());
    }
  }
  return 0;
}

/*
 * Tests for the HTTP server loop. echo_router registers plain, streamed and throwing handlers, and
 * TestServer serves it on a loopback port. Client sends well-formed requests. raw_exchange and
 * read_raw write raw bytes and read back whatever arrives within a timeout, which covers malformed
 * or partial requests that Client cannot produce. Together the tests cover keep-alive, size limits
 * and 100-continue, WebSocket takeover, how bind_listener words its errors, and how serve handles
 * accept failures: a permanent one ends serve, a shortage of descriptors is retried.
 */
#include "http/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "http/address.h"
#include "test_support.h"
#include "testing/net.h"

namespace pelmora::http {
namespace {

using namespace testing;
using bhttp::verb;
namespace websocket = boost::beast::websocket;

// Each add returns a status that is checked, so a rejected pattern fails the test instead of
// leaving the route missing.
Router echo_router() {
  Router r;
  EXPECT_TRUE(r.add(verb::post, "/echo", [](const RequestContext& ctx) {
                 return make_response(HttpStatus::ok, "text/plain", ctx.request.body());
               }).ok());
  EXPECT_TRUE(r.add(verb::get, "/peer", [](const RequestContext& ctx) {
                 return make_response(HttpStatus::ok, "text/plain", ctx.peer_ip + " " + std::string(ctx.query));
               }).ok());
  // "*name" captures the rest of the path, so "/async/bob" answers "hi bob".
  EXPECT_TRUE(r.add_stream(verb::get, "/async/*name",
                           [](const RequestContext& ctx, RequestBody&) -> asio::awaitable<Response> {
                             co_return make_response(HttpStatus::ok, "text/plain", "hi " + *ctx.param("name"));
                           })
                  .ok());
  // The exception should become a 500 answer on a connection that keeps working; the next request
  // on the same client expects 404.
  EXPECT_TRUE(r.add(verb::get, "/throws", [](const RequestContext&) -> Response {
                 throw std::runtime_error("handler bug");
               }).ok());
  return r;
}

// Opens a fresh connection for each call, so a request the server refuses and closes on does not
// affect later calls.
std::string raw_exchange(uint16_t port, const std::string& request, int timeout_ms = 2000) {
  Client c(port);
  asio::write(c.socket(), asio::buffer(request));
  return read_raw(c.socket().native_handle(), timeout_ms);
}

TEST(HttpServerTest, ServesKeepAliveAsyncHandlersAndPeerAddress) {
  TestServer server(echo_router());
  Client client(server.port());
  EXPECT_EQ(client.send(verb::post, "/echo", {}, "payload").body(), "payload");
  EXPECT_EQ(client.send(verb::get, "/async/bob").body(), "hi bob");
  EXPECT_EQ(client.send(verb::get, "/peer?a=1").body(), "127.0.0.1 a=1");
  EXPECT_EQ(client.send(verb::get, "/throws").result_int(), 500u);
  EXPECT_EQ(client.send(verb::get, "/nothing").result_int(), 404u);  // no fallback
  // Asking to close makes the server mark its answer not kept alive and then shut the connection.
  ClientResponse last = client.send(verb::get, "/async/x", {{"Connection", "close"}});
  EXPECT_FALSE(last.keep_alive());
  EXPECT_EQ(read_raw(client.socket().native_handle(), 2000), "");  // closed by the server
}

TEST(HttpServerTest, LimitsAndExpectContinue) {
  // Limits tightened to 1024 header bytes and 100 body bytes, so small requests can cross them.
  ServeOptions opts = TestServer::test_options();
  opts.header_limit = 1024;
  opts.body_limit = 100;
  TestServer server(echo_router(), opts);
  struct Case {
    std::string name;
    std::string request;
    std::string starts_with;
  } cases[] = {
      {"header too large", "GET /peer HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"body too large", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'b'),
       "HTTP/1.1 413"},
      {"body too large with expect",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 500\r\n\r\n", "HTTP/1.1 413"},
      {"chunk declaring more than the limit, its bytes still to come",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\nbbb", "HTTP/1.1 413"},
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"target not a path", "GET http://x/peer HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  // The chunk size 1f4 is hex for 500, over the 100-byte limit, and 413 is expected after only 3
  // of those bytes have been sent.
  for (const auto& c : cases) {
    std::string got = raw_exchange(server.port(), c.request);
    EXPECT_EQ(got.substr(0, c.starts_with.size()), c.starts_with) << c.name << ": " << got;
  }

  // Expect: 100-continue within the limit: the interim answer comes before
  // the body is sent.
  Client c(server.port());
  asio::write(c.socket(),
              asio::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                       "Content-Length: 5\r\n\r\n")));
  // Only the interim answer can arrive here, because the body has not been sent yet.
  std::string interim = read_raw(c.socket().native_handle(), 500);
  EXPECT_EQ(interim.substr(0, 12), "HTTP/1.1 100") << interim;
  asio::write(c.socket(), asio::buffer(std::string("hello")));
  // Reads the final response after the 100 Continue has already been consumed.
  ClientResponse res = c.read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "hello");
}

TEST(HttpServerTest, WebSocketRouteTakesTheConnectionOver) {
  Router router = echo_router();
  ASSERT_TRUE(router
                  .add_upgrade("/ws/*room",
                               [](Upgrade&& up) {
                                 // The executor is taken before up is moved into the coroutine,
                                 // because the moved-from socket could not supply it afterwards.
                                 auto ex = up.socket.get_executor();
                                 asio::co_spawn(
                                     ex,
                                     [up = std::move(up)]() mutable -> asio::awaitable<void> {
                                       websocket::stream<boost::beast::tcp_stream> ws(std::move(up.socket));
                                       try {
                                         co_await ws.async_accept(up.request, asio::use_awaitable);
                                         std::string hello = up.peer_ip + " " + up.params.at(0).second;
                                         co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
                                         for (;;) {
                                           boost::beast::flat_buffer buf;
                                           co_await ws.async_read(buf, asio::use_awaitable);
                                           // The echoed frame keeps the type of the frame just
                                           // received.
                                           ws.text(ws.got_text());
                                           co_await ws.async_write(buf.data(), asio::use_awaitable);
                                         }
                                       } catch (const std::exception&) {
                                       }
                                     },
                                     asio::detached);
                               })
                  .ok());
  TestServer server(std::move(router));

  {
    // A separate synchronous client context, independent of the server's threads.
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    ws.handshake("127.0.0.1", "/ws/lobby");
    boost::beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "127.0.0.1 lobby");
    // The 100000-byte message checks that a large frame is echoed back whole.
    for (const std::string& msg : {std::string("one"), std::string(100000, 'x')}) {
      buf.clear();
      ws.write(asio::buffer(msg));
      ws.read(buf);
      EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), msg);
    }
    ws.close(websocket::close_code::normal);
  }

  // Plain requests on a WebSocket path.
  Client client(server.port());
  // A GET without upgrade headers on an upgrade route gets 426; other methods get 405 with Allow:
  // GET.
  ClientResponse plain = client.send(verb::get, "/ws/lobby");
  EXPECT_EQ(plain.result_int(), 426u);
  ClientResponse post = client.send(verb::post, "/ws/lobby");
  EXPECT_EQ(post.result_int(), 405u);
  EXPECT_EQ(post[bhttp::field::allow], "GET");
}

TEST(HttpServerTest, BindFailureNamesTheAddress) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port; binding to the same endpoint again must fail.
  auto first = bind_listener(ioc.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first.ok());
  tcp::endpoint taken = first->local_endpoint();
  auto second = bind_listener(ioc.get_executor(), taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "failed to bind http listener on " + format_socket_address(taken));
  // The error chain holds the bind message first and the system's error text second.
  ASSERT_EQ(second.error().chain().size(), 2u);
  EXPECT_EQ(second.error().chain()[1], "Address already in use (os error 98)");

  // A v6 address is bracketed in the message.
  auto v6 = bind_listener(ioc.get_executor(), tcp::endpoint(asio::ip::make_address("2001:db8::1"), 80));
  // The test asserts that this bind fails; the expected message shows a v6 address in brackets
  // before the port.
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().message(), "failed to bind http listener on [2001:db8::1]:80");
}

TEST(HttpServerTest, NonTransientAcceptErrorEndsServeWithAnError) {
  asio::io_context ioc;
  // Opened but never bound or put into listen mode, so every accept fails at once.
  tcp::acceptor never_listening(ioc);
  never_listening.open(tcp::v4());
  std::optional<Status> result;
  // The completion handler receives both an exception and a Status; an empty exception means serve
  // reported the failure as a Status instead of throwing.
  asio::co_spawn(ioc, serve(never_listening, std::make_shared<const Router>()), [&](std::exception_ptr e, Status s) {
    ASSERT_FALSE(e);
    result = std::move(s);
  });
  // run() returns only once serve has finished, which shows the accept error ended the loop.
  ioc.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "http accept failed");
  EXPECT_EQ(result->error().chain().back(), "Invalid argument (os error 22)");
}

// Connections run on the io_context's own executor type: a listener on a
// strand (or any other executor) is refused before anything is accepted.
TEST(HttpServerTest, ListenerOffTheContextsOwnExecutorFailsAtOnce) {
  asio::io_context ioc;
  // Binding on a strand succeeds; the refusal comes from serve, before any accept.
  auto bound = bind_listener(asio::make_strand(ioc), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(bound.ok());
  std::optional<Status> result;
  asio::co_spawn(ioc, serve(bound.value(), std::make_shared<const Router>()), [&](std::exception_ptr e, Status s) {
    ASSERT_FALSE(e);
    result = std::move(s);
  });
  ioc.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "http listener is not on an io_context's own executor");
}

TEST(HttpServerTest, RunningOutOfDescriptorsIsRetriedNotTheEnd) {
  TestServer server(echo_router());
  // Created before the ceiling so that its own descriptor already exists.
  pelmora::testing::PendingClient client(server.port());
  ASSERT_GE(client.fd(), 0);

  // Accept fails with EMFILE while no descriptor is left, again after each
  // pause; the listener must keep trying rather than end.
  pelmora::testing::DescriptorCeiling ceiling;
  ASSERT_TRUE(ceiling.held());
  // The connection can complete in the listen backlog even while the server cannot accept it.
  ASSERT_TRUE(client.connect());
  std::string request = "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client.fd(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Nothing may come back within 300 ms while the descriptors are used up.
  std::string while_starved = read_raw(client.fd(), 300);
  // Released before the checks, so the retrying accept can take the waiting connection.
  ceiling.release();
  EXPECT_EQ(while_starved, "");

  // The long timeout leaves room for the pause between accept retries.
  std::string answer = read_raw(client.fd(), 5000);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
}

}  // namespace
}  // namespace pelmora::http

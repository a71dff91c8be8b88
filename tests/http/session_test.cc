// The HTTP session's own reading of requests: oversized trailer fields and
// chunk lines end only their connection, streamed routes check the head
// before any body byte is read, and the same session runs over an
// in-memory stream.
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "http/request_body.h"
#include "test_support.h"
#include "testing/memory_session.h"

namespace pelmora::http {
namespace {

using namespace testing;
using bhttp::verb;
using pelmora::testing::exchange_in_memory;

std::string chunked_post(const std::string& target, const std::string& chunks, const std::string& headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + headers + "\r\n" + chunks;
}

// The same, answered and then closed.
std::string chunked_post_once(const std::string& target, const std::string& chunks) {
  return chunked_post(target, chunks, "Connection: close\r\n");
}

// "hello" as one chunk, then the last chunk with a trailer.
std::string hello_with_trailer(const std::string& trailer) { return "5\r\nhello\r\n0\r\n" + trailer + "\r\n"; }

std::string field_of(size_t value_size) { return "X: " + std::string(value_size, 't') + "\r\n"; }

// POST /echo answers its body (taken whole); every other path goes to a
// streamed fallback that refuses on "x-deny" without reading, reads at most
// "x-limit" bytes, and with "x-wait-close" reports whether the client has
// closed its side after sending.
Router session_router() {
  Router r;
  EXPECT_TRUE(r.add(verb::post, "/echo", [](const RequestContext& ctx) {
                 return make_response(HttpStatus::ok, "text/plain", ctx.request.body());
               }).ok());
  EXPECT_TRUE(r.add(verb::get, "/peer", [](const RequestContext& ctx) {
                 return make_response(HttpStatus::ok, "text/plain", ctx.peer_ip);
               }).ok());
  r.set_stream_fallback([](const RequestContext& ctx, RequestBody& body) -> asio::awaitable<Response> {
    if (ctx.request["x-deny"] == "1") co_return make_response(HttpStatus::unauthorized, "text/plain", "denied");
    std::uint64_t limit = ctx.request["x-limit"].empty() ? 1 << 20 : std::stoull(std::string(ctx.request["x-limit"]));
    auto whole = co_await read_whole_body(body, limit);
    if (auto* failure = std::get_if<RequestBody::Failure>(&whole)) {
      co_return make_response(refusal_status(*failure).value_or(HttpStatus::bad_request), "text/plain", "refused");
    }
    std::string text = std::get<std::string>(whole);
    if (ctx.request["x-wait-close"] == "1") {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 500 && !body.peer_closed(); ++i) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
      }
      text += body.peer_closed() ? " closed" : " open";
    }
    co_return make_response(HttpStatus::ok, "text/plain", text);
  });
  return r;
}

TEST(HttpSessionTest, OversizedTrailerOrChunkLineEndsOnlyItsConnection) {
  ServeOptions opts = TestServer::test_options();
  TestServer server(session_router(), opts);
  // A kept-alive connection from before must be served after every refusal.
  Client bystander(server.port());
  ASSERT_EQ(bystander.send(verb::get, "/peer").result_int(), 200u);

  const std::string many_fields = [] {
    std::string t;
    while (t.size() <= 128 * 1024) t += "X: t\r\n";
    return t;
  }();
  struct Case {
    std::string name;
    std::string request;
    std::string starts_with;
  } cases[] = {
      // 65,533 bytes is the largest field value the header container holds.
      {"largest trailer field", chunked_post_once("/echo", hello_with_trailer(field_of(65533))),
       "HTTP/1.1 200 OK"},
      {"trailer field one byte longer", chunked_post_once("/echo", hello_with_trailer(field_of(65534))),
       "HTTP/1.1 431"},
      {"trailer field far too long", chunked_post_once("/echo", hello_with_trailer(field_of(200000))), "HTTP/1.1 431"},
      {"trailer field on a streamed route", chunked_post_once("/stream", hello_with_trailer(field_of(65534))),
       "HTTP/1.1 431"},
      {"trailer of many small fields", chunked_post_once("/echo", hello_with_trailer(many_fields)), "HTTP/1.1 431"},
      {"trailer just within the limit", chunked_post_once("/echo", hello_with_trailer(many_fields.substr(0, 120000))),
       "HTTP/1.1 200 OK"},
      {"chunk extension too long", chunked_post_once("/echo", "5;ext=" + std::string(200000, 'e') + "\r\nhello\r\n0\r\n\r\n"),
       "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    asio::write(client.socket(), asio::buffer(c.request));
    std::string got = read_raw(client.socket().native_handle(), 3000);
    EXPECT_EQ(got.substr(0, c.starts_with.size()), c.starts_with) << c.name << ": " << got.substr(0, 80);
    if (c.starts_with == "HTTP/1.1 200 OK") {
      EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos) << c.name;
    }

    ClientResponse after = bystander.send(verb::get, "/peer");
    EXPECT_EQ(after.result_int(), 200u) << c.name;
  }
}

TEST(HttpSessionTest, StreamedRouteChecksTheHeadBeforeAnyBodyByte) {
  TestServer server(session_router());
  const std::string expect = "Expect: 100-continue\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string first_answer;  // what comes before any body byte is sent
  } cases[] = {
      {"refused on the head", "x-deny: 1\r\n" + expect + "Content-Length: 5\r\n", "HTTP/1.1 401"},
      {"declared length over the route's limit", "x-limit: 4\r\n" + expect + "Content-Length: 5\r\n",
       "HTTP/1.1 413"},
      {"admitted", expect + "Content-Length: 5\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    asio::write(client.socket(), asio::buffer("POST /stream HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n"));
    std::string first = read_raw(client.socket().native_handle(), 500);
    EXPECT_EQ(first.substr(0, c.first_answer.size()), c.first_answer) << c.name << ": " << first;
    if (c.first_answer.starts_with("HTTP/1.1 100")) {
      EXPECT_EQ(first, c.first_answer) << c.name;
      asio::write(client.socket(), asio::buffer(std::string("hello")));
      ClientResponse res = client.read();
      EXPECT_EQ(res.result_int(), 200u) << c.name;
      EXPECT_EQ(res.body(), "hello") << c.name;
    } else {
      // Answered without the body: the connection does not take another request.
      EXPECT_NE(first.find("Connection: close"), std::string::npos) << c.name << ": " << first;
    }
  }

  // A chunked body is counted as it arrives.
  Client chunked(server.port());
  asio::write(chunked.socket(), asio::buffer(chunked_post("/stream", hello_with_trailer(""), "x-limit: 4\r\n")));
  EXPECT_EQ(chunked.read().result_int(), 413u);

  // A chunk that declares more than the limit is refused on its header,
  // without waiting for bytes that would only be refused.
  for (const std::string& chunks : {std::string("100000\r\nabc"), std::string("2\r\nab\r\n3\r\nabc")}) {
    Client declared(server.port());
    asio::write(declared.socket(), asio::buffer(chunked_post("/stream", chunks, "x-limit: 4\r\n")));
    std::string got = read_raw(declared.socket().native_handle(), 5000);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << chunks << ": " << got;
  }
}

TEST(HttpSessionTest, StreamedRouteSeesTheClientCloseItsSide) {
  TestServer server(session_router());
  Client client(server.port());
  asio::write(client.socket(),
              asio::buffer(std::string("POST /stream HTTP/1.1\r\nHost: x\r\nx-wait-close: 1\r\nContent-Length: 5\r\n\r\n"
                                       "hello")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::shutdown(client.socket().native_handle(), SHUT_WR), 0);
  ClientResponse res = client.read();
  EXPECT_EQ(res.body(), "hello closed");
}

TEST(HttpSessionTest, RunsOverAnInMemoryStream) {
  auto router = std::make_shared<const Router>(session_router());
  std::string input = "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n" +
                      chunked_post("/echo", hello_with_trailer(field_of(65533))) +
                      chunked_post("/echo", hello_with_trailer(field_of(65534))) +
                      "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string output = exchange_in_memory(router, ServeOptions{}, input);
  // Pipelined: the peer (none here), the echo, then the refusal ends the
  // connection before the last request.
  size_t first = output.find("HTTP/1.1 200 OK");
  size_t peer = output.find("\r\n\r\n0.0.0.0");
  size_t echo = output.find("\r\n\r\nhello");
  size_t refused = output.find("HTTP/1.1 431");
  ASSERT_NE(refused, std::string::npos) << output.substr(0, 400);
  EXPECT_LT(first, peer);
  EXPECT_LT(peer, echo);
  EXPECT_LT(echo, refused);
  EXPECT_EQ(output.find("HTTP/1.1", refused + 1), std::string::npos) << output.substr(refused);

  // Input that ends in the middle of a request gets no answer for it.
  EXPECT_EQ(exchange_in_memory(router, ServeOptions{}, "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"), "");
}

TEST(HttpSessionTest, AnswersDoNotDependOnHowTheRequestIsCut) {
  auto router = std::make_shared<const Router>(session_router());
  const std::string inputs[] = {
      // A body that begins with its last chunk, read a byte at a time,
      // used to trip an assertion inside the parser.
      chunked_post("/echo", "0\r\n\r\n"),
      chunked_post("/stream", "0\r\nX: y\r\n\r\n"),
      chunked_post("/echo", hello_with_trailer("X: y\r\n")) + "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (const std::string& input : inputs) {
    std::string whole = exchange_in_memory(router, ServeOptions{}, input);
    ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 OK")) << input << "\n" << whole;
    for (std::size_t piece = 1; piece <= 6; ++piece) {
      EXPECT_EQ(exchange_in_memory(router, ServeOptions{}, input, piece), whole) << input << " in pieces of " << piece;
    }
  }
}

TEST(HttpSessionTest, OnlyAnHttp11ClientIsToldToContinue) {
  auto router = std::make_shared<const Router>(session_router());
  struct Case {
    std::string version;
    std::string answer;
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
      // HTTP/1.0 has no interim answers: one would be taken for the final one.
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    std::string output = exchange_in_memory(
        router, ServeOptions{},
        "POST /stream " + c.version + "\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(output.substr(0, c.answer.size()), c.answer) << c.version << ": " << output;
    EXPECT_TRUE(output.ends_with("\r\n\r\nhello")) << c.version << ": " << output;
  }
}

}  // namespace
}  // namespace pelmora::http

// The HTTP session from the first byte a client sends to the end of the
// connection, over an in-memory stream: request heads, bodies taken whole
// and streamed, chunked bodies and their trailers, 100-continue, pipelining
// and the limits on each. The first input byte sets how many bytes each
// read and write of the session moves (its value modulo 8, so "0" to "7"
// in a seed; 0 for no limit), the rest is what the client sends before it
// closes its side.
//
// What the session writes must be a sequence of well-formed responses:
// a status line, header lines, and a body of exactly its Content-Length
// (none after HEAD) or a chunked body that parses; interim answers are
// only "100 Continue" in HTTP/1.1, one per request that asked for it; no
// final answer for more requests than the input could hold (each head ends
// with an empty line; a refused head may be cut short); an answer that
// ends the connection, and every 400, 413 and 431, is the last one; and
// the session ends by itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fuzz/fuzz_support.h"
#include "testing/memory_session.h"
#include "http/request_body.h"
#include "http/router.h"
#include "http/server.h"

namespace http = pelmora::http;
using pelmora::fuzz::take_until;

namespace {

// Small enough that inputs reach every limit.
constexpr std::uint64_t kStreamLimit = 600;
const http::ServeOptions kOptions = [] {
  http::ServeOptions o;
  o.header_limit = 400;
  o.trailer_limit = 160;
  o.body_limit = 200;
  return o;
}();

const char kHeadMark[] = "X-Head";  // on an answer to HEAD: its body is left out

http::Response reply(const http::RequestContext& ctx, http::HttpStatus status, std::string body) {
  http::Response res = http::make_response(status, "text/plain", std::move(body));
  if (ctx.request.method() == http::Verb::head) res.set(kHeadMark, "1");
  return res;
}

// The streamed fallback, the way the admin's is built: "/deny" answers
// from the head alone, "/peek" reads one piece of the body, every other path
// reads the body whole under its own limit and refuses what breaks off.
boost::asio::awaitable<http::Response> streamed(const http::RequestContext& ctx, http::RequestBody& body) {
  if (ctx.path == "/deny") co_return reply(ctx, http::HttpStatus::unauthorized, "denied");
  if (ctx.path == "/peek") {
    auto piece = co_await body.next(kStreamLimit);
    co_return reply(ctx, http::HttpStatus::ok, piece.ok() ? "peeked" : "broken");
  }
  std::string text;
  auto failure = co_await http::consume_body(body, kStreamLimit, &text);
  if (failure != http::RequestBody::Failure::kNone) {
    auto status = http::refusal_status(failure).value_or(http::HttpStatus::bad_request);
    co_return reply(ctx, status, "refused");
  }
  co_return reply(ctx, http::HttpStatus::ok, std::to_string(text.size()) + " bytes");
}

std::shared_ptr<const http::Router> make_router() {
  http::Router r;
  auto hello = r.add(http::Verb::get, "/hello", [](const http::RequestContext& ctx) {
    return reply(ctx, http::HttpStatus::ok, "hello");
  });
  auto echo = r.add(http::Verb::post, "/echo", [](const http::RequestContext& ctx) {
    return reply(ctx, http::HttpStatus::ok, ctx.request.body());
  });
  // Without a socket the hand-over cannot happen: the session just ends.
  auto ws = r.add_upgrade("/ws", [](http::Upgrade&&) {});
  FUZZ_CHECK(hello.ok() && echo.ok() && ws.ok());
  r.set_stream_fallback(streamed);
  return std::make_shared<const http::Router>(std::move(r));
}

std::shared_ptr<const http::Router> g_router;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

size_t count_of(std::string_view text, std::string_view what, bool any_case) {
  size_t n = 0;
  for (size_t i = 0; i + what.size() <= text.size(); ++i) {
    std::string_view at = text.substr(i, what.size());
    if (any_case ? iequals(at, what) : at == what) ++n;
  }
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    if (iequals(trim(take_until(list, ",")), token)) return true;
  }
  return false;
}

bool is_tchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Digits in `base` (10 or 16), nothing else.
std::optional<std::uint64_t> number(std::string_view s, int base) {
  if (s.empty() || s.size() > 15) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// One response as read back from the output.
struct Answer {
  int version = 0;  // 10 or 11
  int status = 0;
  bool keep_alive = false;
};

// Takes one CRLF-terminated line off `rest`; fails when there is none.
std::string_view line_of(std::string_view& rest) {
  size_t end = rest.find("\r\n");
  FUZZ_CHECK(end != std::string_view::npos);
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 2);
  FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  return line;
}

void skip_chunked(std::string_view& rest) {
  for (;;) {
    std::string_view size_line = line_of(rest);
    auto size = number(size_line.substr(0, size_line.find(';')), 16);
    FUZZ_CHECK(size.has_value());
    if (*size == 0) break;
    FUZZ_CHECK(rest.size() >= *size + 2 && rest.substr(*size, 2) == "\r\n");
    rest.remove_prefix(*size + 2);
  }
  while (!line_of(rest).empty()) {
  }
}

// Reads one response off the front of `rest`.
Answer read_answer(std::string_view& rest) {
  Answer a;
  std::string_view status_line = line_of(rest);
  FUZZ_CHECK(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 "));
  a.version = status_line[7] == '1' ? 11 : 10;
  auto status = number(status_line.substr(9, 3), 10);
  FUZZ_CHECK(status && *status >= 100 && *status <= 599);
  FUZZ_CHECK(status_line.size() == 12 || status_line[12] == ' ');
  a.status = static_cast<int>(*status);

  int lengths = 0;
  std::uint64_t length = 0;
  bool chunked = false, head = false;
  std::optional<std::string_view> connection;
  for (std::string_view field = line_of(rest); !field.empty(); field = line_of(rest)) {
    std::string_view value = field;
    std::string_view name = take_until(value, ":");
    FUZZ_CHECK(!name.empty() && value.size() < field.size());
    for (char c : name) FUZZ_CHECK(is_tchar(c));
    value = trim(value);
    if (iequals(name, "content-length")) {
      auto n = number(value, 10);
      FUZZ_CHECK(n.has_value());
      length = *n;
      ++lengths;
    } else if (iequals(name, "transfer-encoding")) {
      chunked = has_token(value, "chunked");
    } else if (iequals(name, "connection")) {
      FUZZ_CHECK(!connection);
      connection = value;
    } else if (iequals(name, kHeadMark)) {
      head = true;
    }
  }
  a.keep_alive = a.version == 11 ? !(connection && has_token(*connection, "close"))
                                 : connection && has_token(*connection, "keep-alive");

  if (a.status < 200) {
    // HTTP/1.0 knows no interim answers.
    FUZZ_CHECK(a.status == 100 && a.version == 11 && lengths == 0 && !chunked);
    return a;
  }
  FUZZ_CHECK(chunked ? lengths == 0 : lengths == 1);
  if (chunked) {
    skip_chunked(rest);
  } else if (!head) {
    // Every body here is short: the route taking it whole is bounded too.
    FUZZ_CHECK(length <= kOptions.body_limit && rest.size() >= length);
    rest.remove_prefix(length);
  }
  return a;
}

void check_output(std::string_view input, std::string_view output) {
  // Beast ends a head only on CRLF CRLF; any body may hold more of them.
  const size_t heads = count_of(input, "\r\n\r\n", false);
  const size_t continues_asked = count_of(input, "100-continue", true);
  size_t finals = 0, continues = 0;
  bool after_continue = false;
  std::optional<Answer> last;
  while (!output.empty()) {
    // Nothing follows an answer that ended the connection.
    FUZZ_CHECK(!last || last->status < 200 || last->keep_alive);
    Answer a = read_answer(output);
    if (a.status == 100) {
      FUZZ_CHECK(!after_continue);
      ++continues;
    } else {
      ++finals;
      if (a.status == 400 || a.status == 413 || a.status == 431) FUZZ_CHECK(!a.keep_alive);
    }
    after_continue = a.status == 100;
    last = a;
  }
  FUZZ_CHECK(continues <= continues_asked);
  // A head refused as malformed or too large may never have ended.
  const bool refused_head = last && (last->status == 400 || last->status == 431);
  FUZZ_CHECK(finals <= heads + (refused_head ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_router = make_router();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 8;
  std::string_view input = pelmora::fuzz::as_text(data + 1, size - 1);
  std::string output = pelmora::testing::exchange_in_memory(g_router, kOptions, input, piece);
  check_output(input, output);
  return 0;
}

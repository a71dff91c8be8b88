/*
 * Helpers over RequestBody. consume_body pulls chunks until the end or a failure and can append
 * them. read_whole_body keeps everything through it. refusal_status maps each failure to the
 * status that answers it.
 */
#include "http/request_body.h"

namespace pelmora::http {

using Failure = RequestBody::Failure;

boost::asio::awaitable<Failure> consume_body(RequestBody& body, std::uint64_t limit, std::string* keep) {
  // Checked before the first next(), so an oversized declared body is refused without writing "100
  // Continue" or reading a byte.
  if (auto length = body.content_length(); length && *length > limit) co_return Failure::kTooLarge;
  for (;;) {
    auto chunk = co_await body.next(limit);
    // The body's own failure() is reported, not the chunk's error.
    if (!chunk.ok()) co_return body.failure();
    // An empty optional is the end of the body.
    if (!chunk->has_value()) co_return Failure::kNone;
    if (keep) keep->append(**chunk);
  }
}

boost::asio::awaitable<std::variant<std::string, Failure>> read_whole_body(RequestBody& body, std::uint64_t limit) {
  std::string text;
  Failure failure = co_await consume_body(body, limit, &text);
  if (failure != Failure::kNone) co_return failure;
  co_return text;
}

std::optional<boost::beast::http::status> refusal_status(Failure failure) {
  using boost::beast::http::status;
  switch (failure) {
    case Failure::kTooLarge: return status::payload_too_large;
    case Failure::kFieldsTooLarge: return status::request_header_fields_too_large;
    case Failure::kMalformed: return status::bad_request;
    case Failure::kNone:
    // kBroken gets no status, since the connection can no longer carry an answer; kNone is not a
    // refusal.
    case Failure::kBroken: break;
  }
  return std::nullopt;
}

}  // namespace pelmora::http

// The limits and time limits of one HTTP server's connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pelmora::http {

struct ServeOptions {
  std::size_t header_limit = 16 * 1024;
  // A chunked body's trailer section, and any one chunk line, each; room
  // for a field of the largest size a header can hold (65,533 bytes).
  std::size_t trailer_limit = 128 * 1024;
  // The body of a route that takes it whole; streamed routes set their own.
  std::uint64_t body_limit = 64 * 1024;
  // Time allowed for a request head to arrive (idle keep-alive included),
  // together with a body taken whole.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Each read of a streamed body.
  std::chrono::milliseconds body_read_timeout{std::chrono::seconds(60)};
  // Each write of (a part of) an answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Pause before accepting again after a transient accept error.
  std::chrono::milliseconds accept_retry_delay{100};
};

}  // namespace pelmora::http

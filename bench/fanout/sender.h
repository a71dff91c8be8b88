// The one sender of a run: writes the bytes of line 0, 1, ... on a blocking
// socket, either paced at a rate (line k due k/rate after the start) or as
// fast as the socket takes them, and notes when each line went out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fanout/record.h"

namespace fanout {

// A connected blocking TCP socket to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
int connect_blocking(uint16_t port);

// Writes everything; false when the peer went away.
bool write_all(int fd, std::string_view bytes);

// Runs step(k) for line 0, 1, ... at `rate` lines per second (0: back to
// back), noting each line's send time first. Returns the time of the first
// line (ns), or 0 when a step failed.
int64_t pace_lines(Schedule& schedule, double rate, const std::function<bool(size_t)>& step);

// `rate` lines per second, 0 for as fast as flow allows. Returns the time of
// the first send (ns), or 0 when a write failed.
int64_t send_lines(int fd, Schedule& schedule, double rate, const std::function<std::string(size_t)>& line);

}  // namespace fanout

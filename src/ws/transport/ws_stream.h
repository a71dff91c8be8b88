// The I/O types of one panel connection on the gateway's io_context (typed,
// so handlers and executors are never type-erased on the hot path): the
// socket under the write gate and the WebSocket stream over it.
#pragma once

#include <chrono>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ws/transport/write_gate.h"

namespace pelmora::ws::transport {

using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
using WsStream = boost::beast::websocket::stream<WriteGate<Socket>>;

}  // namespace pelmora::ws::transport

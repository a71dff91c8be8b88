/*
 * Moves an accepted TCP socket onto a Socket typed on io_context::executor_type. It finds the
 * io_context behind the socket's type-erased executor, or behind the strand over it, by trying the
 * io_context executor type for each property-bit value. It then releases the descriptor and
 * assigns it to a new socket of the same protocol. Any failure returns std::nullopt.
 */
#include "ws/transport/ws_stream.h"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/strand.hpp>

namespace pelmora::ws::transport {

namespace {

namespace asio = boost::asio;

template <std::uintptr_t Bits>
asio::io_context* context_with(const asio::any_io_executor& ex) {
  const auto* e = ex.target<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>();
  return e ? &e->context() : nullptr;
}

template <std::uintptr_t... Bits>
asio::io_context* context_among(const asio::any_io_executor& ex, std::integer_sequence<std::uintptr_t, Bits...>) {
  asio::io_context* found = nullptr;
  ((found = found ? found : context_with<Bits>(ex)), ...);
  return found;
}

// The io_context behind an executor, looking through the strand the HTTP
// server accepts on. The property bits (blocking, relationship, outstanding
// work) make distinct executor types of the same context.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return context_among(s->get_inner_executor(), std::make_integer_sequence<std::uintptr_t, 8>());
  }
  return context_among(ex, std::make_integer_sequence<std::uintptr_t, 8>());
}

}  // namespace

std::optional<Socket> adopt_socket(asio::ip::tcp::socket&& socket) {
  boost::system::error_code ec;
  asio::io_context* ctx = io_context_of(socket.get_executor());
  const auto endpoint = socket.local_endpoint(ec);
  if (ctx == nullptr || ec) {
    socket.close(ec);
    return std::nullopt;
  }
  const int fd = socket.release(ec);
  if (ec) return std::nullopt;
  Socket adopted(ctx->get_executor());
  adopted.assign(endpoint.protocol(), fd, ec);
  // The descriptor now belongs to neither socket, so it has to be closed directly.
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return adopted;
}

}  // namespace pelmora::ws::transport

#include "ws/transport/ws_stream.h"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <utility>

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

// The io_context behind an executor, looking through one strand.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  // The property bits (blocking, relationship, outstanding work) make
  // distinct executor types of the same context.
  if (auto* c = context_among(ex, std::make_integer_sequence<std::uintptr_t, 8>())) return c;
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    asio::any_io_executor inner = s->get_inner_executor();
    return context_among(inner, std::make_integer_sequence<std::uintptr_t, 8>());
  }
  return nullptr;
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
  Socket adopted(asio::make_strand(ctx->get_executor()));
  adopted.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return adopted;
}

}  // namespace pelmora::ws::transport

/*
 * Wraps the accepted socket in a Beast stream, which supplies deadlines, the peer address and
 * socket release, and runs the generic session over it.
 */
#include "http/session.h"

#include <boost/beast/core/tcp_stream.hpp>

#include "http/session_loop.h"

namespace pelmora::http {

boost::asio::awaitable<void> run_session(Socket socket, std::shared_ptr<const Router> router, ServeOptions options,
                                         std::shared_ptr<Drain> drain) {
  boost::beast::basic_stream<boost::asio::ip::tcp, Executor> stream(std::move(socket));
  co_await detail::run_session_on(std::move(stream), std::move(router), options, std::move(drain));
}

}  // namespace pelmora::http

// The HTTP listener and the accept loop that serves a Router over
// HTTP/1.1 with keep-alive, every connection on the listener's io_context,
// optionally under a Drain for a graceful stop.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "http/serve_options.h"

namespace pelmora::http {

class Drain;
class Router;

// Opens a listener on `endpoint` (close-on-exec, SO_REUSEADDR). Fails with
// "failed to bind http listener on {addr}" around the system error. Pass
// the io_context's own executor: serve() accepts onto it.
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                     const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts connections until an accept error that is not transient (see
// net/listener.h), which is returned as the error "http accept failed"
// around the system error; transient ones are logged as "http accept
// failed; retrying" and retried. Each connection runs on the acceptor's
// io_context, as a member of `drain` when one is given. It never returns
// success; an acceptor on another executor fails at once. Cancelling the
// coroutine (closing the acceptor) ends it with operation_aborted thrown as
// boost::system::system_error.
boost::asio::awaitable<Status> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                     ServeOptions options, std::shared_ptr<Drain> drain);
inline boost::asio::awaitable<Status> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                            std::shared_ptr<const Router> router, ServeOptions options = {}) {
  return serve(acceptor, std::move(router), options, nullptr);
}

}  // namespace pelmora::http

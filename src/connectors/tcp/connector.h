// TcpConnector: one controller TCP connector. Controllers exchange one JSON
// document per line with the gateway; this object holds what every
// connection shares (the gateway's core and the session lifetime). The runtime
// binds the listener first (bind_listener) and then runs the accept loop
// (serve_with_listener) as a supervised task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "connectors/tcp/session_store.h"
#include "core/core.h"

namespace pelmora::connectors::tcp {

struct TcpConnector {
  uint64_t session_ttl_sec = 120;
  std::string id;
  std::shared_ptr<core::Core> core;
  uint16_t port = 0;
  // Resumable sessions kept at most (the entry's "maxSessions").
  uint64_t max_sessions = 4096;

  // Binds a listener on host ":" port. An IP literal (IPv6 with or without
  // brackets) is used directly; a name is resolved off the I/O thread and
  // every address is tried in turn. The listener is close-on-exec.
  // Errors: "failed to bind tcp connector on {host}:{port}" around the cause.
  // (`host` by value: the coroutine runs after the caller's expression.)
  static boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_listener(std::string host, uint16_t port);

  // The accept loop: logs "tcp listening", sweeps the sessions every 10 s
  // and serves every accepted connection in a coroutine of its own, which
  // outlives the loop. Ends only with an error (bound address unreadable, an
  // accept error that is not transient); transient ones (net/listener.h) are
  // logged as "tcp accept failed; retrying" and retried. An abort (terminal
  // cancellation) ends it with operation_aborted thrown.
  static boost::asio::awaitable<Status> serve_with_listener(TcpConnector connector,
                                                            boost::asio::ip::tcp::acceptor listener);
  // The same with a session store made by the caller.
  static boost::asio::awaitable<Status> serve_with_listener(TcpConnector connector,
                                                            boost::asio::ip::tcp::acceptor listener,
                                                            std::shared_ptr<SessionStore> store);
};

}  // namespace pelmora::connectors::tcp

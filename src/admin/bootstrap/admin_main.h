// The entry of pelmora-admin: ".env", command line, logging, start-up
// checks, the session-pruning task, the listener, and serving until SIGINT,
// after which requests under way finish before the process exits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/app_state.h"
#include "common/error.h"

namespace pelmora::admin {

// Returns the exit status (0 after a drained SIGINT, 1 after a start-up or
// bind failure); an invalid command line ends the process with status 2.
int admin_main(int argc, const char* const* argv);

// The pruning task: prunes at once, then every period, for the life of the
// process.
void spawn_background_tasks(const AppState& state, const boost::asio::any_io_executor& executor);

// Binds the first address of host:port that binds (an IP literal directly,
// with or without IPv6 brackets, a name through the resolver). No context
// is added to the system error; "could not resolve to any address" when
// the name yields nothing.
Result<boost::asio::ip::tcp::acceptor> bind_admin_listener(const boost::asio::any_io_executor& executor,
                                                           const std::string& host, uint16_t port);

}  // namespace pelmora::admin

// The life of a pelmora-server process: the asynchronous main body (command
// line, run, exit status and the error printed at exit) and run (configuration,
// logging, broker child branch, command-line overrides, "config loaded", then
// the service start-up).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.h"
#include "runtime/cli.h"

namespace pelmora::runtime {

// Parses the command line, runs, and gives the exit status: 0 after success
// or help, 1 after an error (printed on stderr as "Error: " + chain), 2 for a
// rejected command line. Blocking work goes to `blocking`.
boost::asio::awaitable<int> main_body(int argc, const char* const* argv,
                                      boost::asio::thread_pool::executor_type blocking);

boost::asio::awaitable<Status> run(Args args, boost::asio::thread_pool::executor_type blocking);

// "Error: " + the rendered chain + "\n".
std::string exit_message(const Error& error);

}  // namespace pelmora::runtime

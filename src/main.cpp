// pelmora-server entry: one multi-threaded Asio runtime carrying every task;
// the main body decides the exit status.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/run.h"
#include "runtime/server/io_runners.h"
#include "ws/hub/wake_list.h"

int main(int argc, char** argv) {
  // A closed peer or stdout pipe must be an error value, not a killed process.
  std::signal(SIGPIPE, SIG_IGN);

  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;

  std::optional<boost::asio::io_context> ioc;
  try {
    ioc.emplace(static_cast<int>(threads));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  int status = 1;
  boost::asio::co_spawn(*ioc, pelmora::runtime::main_body(argc, argv), [&](std::exception_ptr ep, int s) {
    status = s;
    if (ep) {
      status = 1;
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "Error: unknown failure\n");
      }
    }
    ioc->stop();
  });

  // A handler that throws ends its own task only; the runtime goes on. The
  // other threads come in when a fan-out spreads.
  {
    pelmora::runtime::server::IoRunners runners(*ioc, threads);
    pelmora::ws::hub::WakeList::set_spread_call([&runners] { runners.call(); });
    runners.run();
  }

  // Tasks still suspended in the runtime are dropped, not completed: their
  // destructors would run against state that is already gone.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

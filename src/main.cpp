// pelmora-server entry: one io_context, run on this thread, carries every
// task; a small thread pool takes the blocking work. The main body decides
// the exit status.
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "logging/run_guard.h"
#include "runtime/log_target.h"
#include "runtime/run.h"

namespace {

// Readings of the project's layouts, one at a time, with room for another
// blocking job beside them.
constexpr int kBlockingThreads = 2;

void print_failure(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: unknown failure\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed peer or stdout pipe must be an error value, not a killed process.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared first, destroyed last: what is suspended in the context holds
  // strands of the pool, released when the context goes.
  boost::asio::thread_pool blocking(kBlockingThreads);
  std::optional<boost::asio::io_context> ioc;
  try {
    ioc.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  int status = 1;
  boost::asio::co_spawn(*ioc, pelmora::runtime::main_body(argc, argv, blocking.get_executor()),
                        [&](std::exception_ptr ep, int s) {
                          status = ep ? 1 : s;
                          if (ep) print_failure(ep);
                          ioc->stop();
                        });
  // A handler that throws ends its own task only; the runtime goes on.
  pelmora::logging::run_guarded(*ioc, pelmora::runtime::kLogTarget);
  // The blocking jobs under way finish (they are bounded); their completions
  // land in the stopped context and go with it.
  blocking.join();
  ioc.reset();
  std::fflush(stdout);
  return status;
}

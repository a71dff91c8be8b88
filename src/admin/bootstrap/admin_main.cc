#include "admin/bootstrap/admin_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/bootstrap/bootstrap.h"
#include "admin/bootstrap/cli.h"
#include "admin/bootstrap/recovery.h"
#include "admin/log_target.h"
#include "admin/server.h"
#include "common/host.h"
#include "config/dotenv.h"
#include "logging/log.h"
#include "logging/run_guard.h"
#include "net/listener.h"

namespace pelmora::admin {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// File, archive and restart work side by side; bcrypt (a quarter second a
// hash) on two threads of its own, so that a storm of logins neither holds
// up the file work nor takes every core.
constexpr std::size_t kBlockingThreads = 4;
constexpr std::size_t kHashingThreads = 2;

asio::awaitable<void> prune_loop(std::shared_ptr<BearerSessions> sessions) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    sessions->prune(Clock::now());
    timer.expires_after(kPrunePeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

[[noreturn]] void exit_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Suspended coroutines (the pruning task) must not be torn down against
  // a dying runtime.
  ::_exit(code);
}

// Binds the first address of host:port that binds (an IP literal directly,
// with or without IPv6 brackets, a name through the resolver). No context
// is added to the system error; "could not resolve to any address" when
// the name yields nothing.
Result<tcp::acceptor> bind_admin_listener(const asio::any_io_executor& executor, const std::string& host,
                                          uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  if (auto addr = host::ip_literal(host, host::Brackets::kOnePair)) {
    endpoints.emplace_back(*addr, port);
  } else {
    boost::system::error_code ec;
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return net::error_value(ec);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  return net::open_first_listener(executor, endpoints);
}

}  // namespace

int admin_main(int argc, const char* const* argv) {
  config::load_dotenv();
  AdminArgs args = parse_admin_args_or_exit(argc, argv);
  logging::init("info");
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    std::cerr << "Failed building the Runtime\n";
    exit_now(1);
  }
  asio::io_context& io = *runtime;

  // What a killed predecessor left is finished before anything reads it.
  StartRecovery recovery;
  recover_before_settings(args.config_file, recovery);
  auto pools = std::make_shared<BlockingPools>(kBlockingThreads, kHashingThreads);
  auto state = build_state(args, pools, io.get_executor());
  if (!state.ok()) {
    std::cerr << "Error: " << state.error().render() << "\n";
    exit_now(1);
  }
  recover_after_settings(*state->config, recovery);
  restart_after_recovery(*state->config, recovery);
  std::shared_ptr<BearerSessions> sessions = state->sessions;
  asio::co_spawn(io, prune_loop(std::move(sessions)), asio::detached);

  const AdminConfig& cfg = *state->config;
  std::string addr = cfg.host + ":" + std::to_string(cfg.port);
  PLOG_INFO(kBootstrapTarget, "pelmora-admin starting", logging::field("addr", addr));
  auto acceptor = bind_admin_listener(io.get_executor(), cfg.host, cfg.port);
  if (!acceptor.ok()) {
    std::cerr << "Error: " << acceptor.error().render() << "\n";
    exit_now(1);
  }

  auto server = std::make_shared<AdminServer>(std::move(state).value(), AdminServerOptions{});
  // Stays installed for the whole drain, so further interrupts are absorbed.
  asio::signal_set signals(io);
  boost::system::error_code sig_ec;
  signals.add(SIGINT, sig_ec);
  std::function<void(const boost::system::error_code&, int)> on_signal;
  if (sig_ec) {
    server->shutdown();
  } else {
    on_signal = [&](const boost::system::error_code& ec, int) {
      if (ec == asio::error::operation_aborted) return;
      server->shutdown();
      signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);
  }

  tcp::acceptor listener = std::move(acceptor).value();
  Status served;
  asio::co_spawn(io, server->run(std::move(listener)), [&io, &served](std::exception_ptr e, Status st) {
    served = e ? Status(Error("admin server failed")) : std::move(st);
    io.stop();
  });
  logging::run_guarded(io, kBootstrapTarget);
  if (!served.ok()) {
    std::cerr << "Error: " << served.error().render() << "\n";
    exit_now(1);
  }
  exit_now(0);
}

}  // namespace pelmora::admin

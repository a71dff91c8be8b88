// A small gateway for the panel end-to-end tests: the core over the project
// and the WebSocket routes on 127.0.0.1 (or --host) with an ephemeral port,
// all on one thread like the gateway. It prints "PORT <n>" once listening,
// every ui.event document as "UI_EVENT <json>", and takes
// "COMMAND [<count>] <json>" lines on standard input as controller commands
// (a ui.command as a TCP controller sends it, "UI" naming the handset by
// name or id).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/app.h"
#include "connectors/command/handset_id.h"
#include "core/core.h"
#include "event/command.h"
#include "handset/loader.h"
#include "http/server.h"
#include "logging/log.h"
#include "ws/bootstrap/build_ws_router.h"

namespace asio = boost::asio;
using namespace pelmora;

namespace {

// One write per line: a log line must not land inside it.
void emit_line(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "panel_test_server: %s\n", what.c_str());
  std::_Exit(2);
}

uint64_t number(const char* text) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') die(std::string("bad number ") + text);
  return v;
}

asio::awaitable<void> print_ui_events(std::shared_ptr<core::Core> core) {
  auto rx = core->subscribe_ui_events(co_await asio::this_coro::executor);
  for (;;) {
    core::UiEventReceived r = co_await rx.receive();
    if (r.item) emit_line("UI_EVENT " + r.item->text);
  }
}

constexpr event::CommandLog kCommandLog{"test", "panel_test_server", "test navigation out", "test panel out"};

// One command per "COMMAND " line of standard input, in order: "<json>" is
// one command; "<n> <json>" is the same command n times, as a controller
// burst.
asio::awaitable<void> apply_command_lines(std::shared_ptr<core::Core> core) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(STDIN_FILENO));
  asio::streambuf buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
    buffer.consume(n);
    if (!line.starts_with("COMMAND ")) continue;
    uint64_t repeat = 1;
    std::string_view text = std::string_view(line).substr(8);
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
      size_t space = text.find(' ');
      repeat = std::strtoull(std::string(text.substr(0, space)).c_str(), nullptr, 10);
      text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    auto cmd = json::parse(text);
    const std::string* ui = cmd.ok() ? json::text_member(*cmd, "UI") : nullptr;
    if (ui == nullptr) {
      emit_line("BAD_LINE " + line);
      continue;
    }
    const std::string handset_id = connectors::command::handset_id_from_id_or_name(core->model(), *ui);
    for (uint64_t i = 0; i < repeat; ++i) {
      core->apply_command(handset_id, event::collect_command_items(*cmd), kCommandLog);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  config::AppConfig cfg = config::AppConfig::defaults();
  std::string assets, identity, key, log_level = "warn", host = "127.0.0.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view opt = argv[i];
    const char* val = argv[i + 1];
    if (opt == "--assets") assets = val;
    else if (opt == "--identity") identity = val;
    else if (opt == "--key") key = val;
    else if (opt == "--log") log_level = val;
    else if (opt == "--host") host = val;
    else if (opt == "--heartbeat-ms") cfg.heartbeat_interval_ms = number(val);
    else if (opt == "--status-ms") cfg.status_interval_ms = number(val);
    else if (opt == "--batch-ms") cfg.delta_batch_ms = number(val);
    else if (opt == "--batch") cfg.enable_delta_batch = std::string_view(val) == "on";
    else if (opt == "--bypass-delta-filter") cfg.bypass_delta_filter = std::string_view(val) == "on";
    else if (opt == "--passcode") cfg.passcode = val;
    else if (opt == "--paths") {
      cfg.ws_paths.clear();
      std::string all = val;
      for (size_t pos = 0; pos <= all.size();) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        cfg.ws_paths.push_back(all.substr(pos, comma - pos));
        pos = comma + 1;
      }
    } else die("unknown option " + std::string(opt));
  }
  logging::init(log_level);

  auto model = handset::load_from_assets_dir(assets);
  if (!model.ok()) die(model.error().render());

  // The pool outlives the context: what is suspended there holds its strands.
  asio::thread_pool blocking(1);
  asio::io_context ioc(1);
  auto core = std::make_shared<core::Core>(ioc.get_executor(), std::move(model).value(), core::CoreOptions::from(cfg));

  auto ws = ws::bootstrap::build_ws_router(cfg, core, blocking.get_executor(), identity, key);
  if (!ws.ok()) die(ws.error().render());
  auto router = std::make_shared<const http::Router>(std::move(ws->router));

  auto listener = http::bind_listener(ioc.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));
  if (!listener.ok()) die(listener.error().render());
  const unsigned port = listener->local_endpoint().port();

  asio::co_spawn(ioc, print_ui_events(core), asio::detached);
  asio::co_spawn(ioc, apply_command_lines(core), asio::detached);
  asio::co_spawn(ioc, http::serve(*listener, router), asio::detached);

  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });

  emit_line("PORT " + std::to_string(port));
  ioc.run();
  blocking.join();
  std::fflush(stdout);
  return 0;
}

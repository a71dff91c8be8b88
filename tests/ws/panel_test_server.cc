// A small gateway for the panel end-to-end tests: the project, the bus, the
// locked state engine and the WebSocket routes on 127.0.0.1 (or --host) with
// an ephemeral port. It prints "PORT <n>" once listening, every ui.event
// document as "UI_EVENT <json>", and takes "PANEL [<count>] <json>" lines on
// standard input as controller panel messages for the bus.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "bus/event_bus.h"
#include "bus/queue.h"
#include "config/app.h"
#include "event/event_handler.h"
#include "handset/loader.h"
#include "http/server.h"
#include "logging/log.h"
#include "ws/bootstrap/build_ws_router.h"

namespace asio = boost::asio;
using namespace pelmora;

namespace {

// One write per line: log lines from other threads must not land inside it.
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

asio::awaitable<void> print_ui_events(std::shared_ptr<bus::EventBus> bus) {
  auto rx = bus->ui_event_tx.subscribe();
  for (;;) {
    auto r = co_await rx.receive();
    if (r.kind == bus::BroadcastResult<bus::UiEvent>::Kind::kClosed) co_return;
    if (r.is_item()) emit_line("UI_EVENT " + r.item->text());
  }
}

// "<json>" is one message; "<n> <json>" is the same message n times, as a
// controller burst.
asio::awaitable<void> forward_panel_lines(std::shared_ptr<bus::EventBus> bus, bus::Receiver<std::string> lines) {
  while (auto line = co_await lines.receive()) {
    uint64_t repeat = 1;
    std::string_view text = *line;
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
      size_t space = text.find(' ');
      repeat = std::strtoull(std::string(text.substr(0, space)).c_str(), nullptr, 10);
      text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    auto msg = json::parse(text, {.reject_duplicate_keys = false});
    if (!msg.ok()) {
      emit_line("BAD_LINE " + msg.error().message());
      continue;
    }
    for (uint64_t i = 0; i < repeat; ++i) co_await bus->emit_panel_message(*msg);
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
  auto handsets = std::make_shared<const handset::HandsetManager>(std::move(model).value());

  asio::io_context ioc;
  auto bus = std::make_shared<bus::EventBus>();
  auto engine = std::make_shared<ws::state::LockedEventHandler>(std::in_place, handsets);

  auto ws = ws::bootstrap::build_ws_router(ioc.get_executor(), cfg, handsets, bus, engine, identity, key);
  if (!ws.ok()) die(ws.error().render());
  auto router = std::make_shared<const http::Router>(std::move(ws->router));

  auto listener = http::bind_listener(ioc.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));
  if (!listener.ok()) die(listener.error().render());
  const unsigned port = listener->local_endpoint().port();

  asio::co_spawn(asio::make_strand(ioc), print_ui_events(bus), asio::detached);
  auto [line_tx, line_rx] = bus::make_queue<std::string>(4096);
  asio::co_spawn(asio::make_strand(ioc), forward_panel_lines(bus, std::move(line_rx)), asio::detached);
  asio::co_spawn(ioc, http::serve(*listener, router), asio::detached);

  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([](const boost::system::error_code&, int) {
    std::fflush(stdout);
    std::_Exit(0);
  });

  // Standard input: one panel message per "PANEL " line, in order.
  std::thread reader([tx = std::move(line_tx)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.starts_with("PANEL ")) continue;
      std::string msg = line.substr(6);
      // Waits for room rather than dropping: the tests count what they sent.
      while (tx.try_send(msg) == bus::SendStatus::kFull) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  reader.detach();

  emit_line("PORT " + std::to_string(port));
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}

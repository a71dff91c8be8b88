// The panel request router on the small fixture project: each line of the
// input is one decoded request text, sent alternately by two panels. Every
// reply is an object whose text parses back and goes under its "type"; every
// panel message queued for a panel and every ui.event document is a JSON
// object with a "type" or a "UI" member; no panel is left attached to a
// handset it did not ask for.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/json.h"
#include "fuzz/fuzz_support.h"
#include "handset/loader.h"
#include "ws/client/layout_cache.h"
#include "ws/client/request.h"
#include "core/core.h"
#include "ws/ws_state.h"

namespace ws = pelmora::ws;
namespace json = pelmora::json;
namespace handset = pelmora::handset;
namespace asio = boost::asio;

namespace {

std::shared_ptr<const handset::HandsetManager> g_model;
boost::asio::thread_pool* g_blocking;
std::shared_ptr<ws::client::LayoutCache> g_layouts;

void check_text(const std::string& text, std::string_view member) {
  auto v = json::parse(text);
  FUZZ_CHECK(v.ok() && v->is_object() && v->contains(member));
}

void drain(pelmora::core::ClientRegistration& client) {
  while (auto m = client.outbox->pop()) {
    check_text(m->text(), "type");
    FUZZ_CHECK(!m->message_type().empty());
  }
  client.outbox->written();
}

// Checks every ui.event document queued; whether one said a panel left.
bool drain_events(pelmora::core::UiEventSubscription& events) {
  bool left = false;
  while (auto e = events.try_receive()) {
    if (!e->item) continue;
    check_text(e->item->text, "UI");
    left = left || e->item->text.find(R"("event":"disconnected")") != std::string::npos;
  }
  return left;
}

bool asks_for_handset(const std::string& text) {
  auto v = json::parse(text, {.reject_duplicate_keys = false});
  if (!v.ok() || !v->is_object()) return false;
  auto path = v->find("path");
  return path != v->end() && *path == "/api/v1/set-handset";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto model = handset::load_from_assets_dir(PELMORA_SOURCE_DIR "/tests/ws/e2e/fixture");
  if (!model.ok()) pelmora::fuzz::check_failed("the fixture project loads", __FILE__, __LINE__);
  g_model = std::make_shared<const handset::HandsetManager>(std::move(model).value());
  // Kept to the end of the process, as the layouts read on it are.
  g_blocking = new boost::asio::thread_pool(1);
  g_layouts = std::make_shared<ws::client::LayoutCache>(g_model->handsets_path, g_blocking->get_executor());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  ws::WsState state;
  state.config = pelmora::config::AppConfig::defaults();
  state.config.passcode = "1234";
  state.core = std::make_shared<pelmora::core::Core>(io.get_executor(), *g_model,
                                                     pelmora::core::CoreOptions::from(state.config));
  state.layouts = g_layouts;
  auto events = state.core->subscribe_ui_events(io.get_executor());
  pelmora::core::ClientRegistration panels[2] = {state.core->register_panel("192.0.2.7").value(),
                                                 state.core->register_panel("192.0.2.8").value()};

  bool asked[2] = {false, false};
  std::string_view rest = pelmora::fuzz::as_text(data, size);
  for (int i = 0; i < 16 && !rest.empty(); ++i) {
    std::string text(pelmora::fuzz::take_line(rest));
    pelmora::core::ClientRegistration& sender = panels[i % 2];
    std::vector<ws::client::Reply> replies;
    asio::co_spawn(
        io, ws::client::process_client_message(state, sender.id, "192.0.2.7", text),
        [&](std::exception_ptr e, std::vector<ws::client::Reply> r) {
          FUZZ_CHECK(!e);
          replies = std::move(r);
        });
    io.run();
    io.restart();
    for (const auto& r : replies) {
      auto back = json::parse(*r.text);
      FUZZ_CHECK(back.ok() && back->is_object() && json::dump(*back) == *r.text);
      auto type = back->find("type");
      FUZZ_CHECK(r.message_type == (type != back->end() && type->is_string() ? type->get<std::string>() : "reply"));
    }
    // A panel is attached only through a set-handset request of its own.
    if (asks_for_handset(text)) asked[i % 2] = true;
    // Batched deltas go out once their window has passed.
    io.run_for(std::chrono::milliseconds(10));
    io.restart();
    for (auto& p : panels) drain(p);
    drain_events(events);
    if (!asked[i % 2]) {
      // A panel that left tells the controllers only when it was attached;
      // it comes back fresh and unattached.
      state.core->remove_panel(sender.id);
      FUZZ_CHECK(!drain_events(events));
      sender = state.core->register_panel("192.0.2.7").value();
    }
  }
  return 0;
}

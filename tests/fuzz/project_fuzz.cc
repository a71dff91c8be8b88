// The project loader: the texts of "query-handsets.json" and "handsets.json"
// (separated by a line "---") to the model and its layout indexes, then a
// few engine operations on every loaded element. Every index entry points
// at what exists; every panel message is an object that dumps and parses
// back; resetting every handset brings back the state the engine started with.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "event/dispatch.h"
#include "event/event_handler.h"
#include "event/gesture.h"
#include "event/messages.h"
#include "event/navigation.h"
#include "fuzz/fuzz_support.h"
#include "handset/loader.h"

namespace event = pelmora::event;
namespace handset = pelmora::handset;
namespace json = pelmora::json;
using json::Json;

namespace {

// Work per input stays bounded whatever the layout holds.
constexpr size_t kMaxElements = 24;
constexpr size_t kMaxPages = 8;

// The first `limit` keys in byte order.
template <class Map>
std::vector<std::string> sorted_keys(const Map& m, size_t limit = kMaxElements) {
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  if (keys.size() > limit) keys.resize(limit);
  return keys;
}

void check_message(const Json& m) {
  FUZZ_CHECK(m.is_object());
  auto back = json::parse(json::dump(m));
  FUZZ_CHECK(back.ok() && json::strict_equal(*back, m));
}

// A feedback command is written as the text of its JSON form.
void check_message(const event::state::Feedback& f) {
  std::string written;
  f.write(written);
  FUZZ_CHECK(written == json::dump(f.to_json()));
  check_message(f.to_json());
}

// A panel message reads back as the object it stands for; a delta's text
// is the text of its JSON form.
void check_message(const event::PanelMessage& m) {
  auto back = json::parse(event::panel_message_text(m));
  FUZZ_CHECK(back.ok());
  check_message(*back);
  if (const event::PanelDelta* d = m.delta()) {
    for (const auto& c : d->commands) check_message(c);
    FUZZ_CHECK(event::panel_message_text(m) == json::dump(event::delta_message(d->handset_id, d->commands)));
  }
}

void check_indexes(const handset::HandsetTables& t) {
  for (const auto& [name, ids] : t.ids_by_element_name) {
    for (const auto& e : ids) FUZZ_CHECK(t.element_infos.count(e) == 1);
  }
  for (const auto& [name, page] : t.page_ids_by_name) FUZZ_CHECK(t.page_ids.count(page) == 1);
  for (const auto& [name, page] : t.overlay_ids_by_name) FUZZ_CHECK(t.overlay_ids.count(page) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = pelmora::fuzz::as_text(data, size);
  std::string_view query_text = pelmora::fuzz::take_until(rest, "\n---\n");
  auto entries = handset::parse_query_handsets(query_text);
  if (!entries.ok()) return 0;
  auto root = handset::parse_handsets_root(rest, "/fuzz/handsets.json");
  if (!root.ok()) return 0;
  auto built = handset::build_model(std::move(entries).value(), *root, "/fuzz/handsets.json");
  if (!built.ok()) return 0;
  auto model = std::make_shared<const handset::HandsetManager>(std::move(built).value());

  event::EventHandler engine(*model);
  std::vector<std::string> ids = sorted_keys(model->tables, kMaxPages);
  std::vector<Json> before;
  for (const auto& id : ids) before.push_back(engine.state.get_all_states(id));

  size_t budget = kMaxElements;
  for (const auto& id : ids) {
    const handset::HandsetTables& t = *model->find(id);
    check_indexes(t);
    for (const auto& page : sorted_keys(t.page_ids_by_name, kMaxPages)) {
      if (auto nav = event::process_navigation(engine, id, page)) check_message(*nav);
    }
    std::vector<std::string> frames = sorted_keys(t.ids_by_element_name);
    for (const auto& overlay : sorted_keys(t.overlay_ids_by_name, kMaxPages)) {
      for (const auto& c : event::apply_panel_overlay_event(engine, id, overlay, frames, "fuzz")) check_message(c);
    }
    for (const auto& element : sorted_keys(t.element_infos)) {
      if (budget == 0) break;
      --budget;
      for (const char* gesture : {"tap", "value_changed", "backdrop_tap", "tap"}) {
        auto result = event::handle_panel_event(engine, id, element, gesture, Json(42));
        for (const auto& m : result.messages) check_message(m);
      }
      const std::string& name = t.element_infos.at(element).name;
      for (const auto& c : event::apply_panel_state_event(engine, id, name, "uiState", "selected",
                                                          std::nullopt, "selected")) {
        check_message(c);
      }
    }
    check_message(engine.state.get_all_states(id));
  }

  engine.state.clear_for_handsets(ids);
  for (size_t i = 0; i < ids.size(); ++i) FUZZ_CHECK(json::strict_equal(engine.state.get_all_states(ids[i]), before[i]));
  return 0;
}

// Hot paths of the state engine: panel gestures, controller items, name
// fan-out, name folding, attach snapshots and project loading.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "event/canonical.h"
#include "event/dispatch.h"
#include "event/event_handler.h"
#include "event/gesture.h"
#include "event/state/feedback.h"
#include "handset/layout_index.h"
#include "handset/loader.h"

namespace {

using pelmora::event::EventHandler;
using pelmora::json::Json;
namespace handset = pelmora::handset;

// One handset "H": a toggle, interlock groups of 3 and 64, a slider, an
// advanced button with hide, open and overlay link, and elements sharing
// the names Fan1, Fan10 and Fan100.
Json bench_layout() {
  Json elements = Json::array();
  elements.push_back({{"type", "button"}, {"id", "toggle"}, {"name", "Toggle"}, {"props", {{"markAsToggle", true}}}});
  // The two interlock groups have 3 and 64 members; BM_InterlockSelect's Arg picks one by size and
  // builds ids such as "g64_0" from it.
  for (int i = 0; i < 3; ++i)
    elements.push_back({{"type", "button"}, {"id", "g3_" + std::to_string(i)}, {"groupId", "g3"}});
  for (int i = 0; i < 64; ++i)
    elements.push_back({{"type", "button"}, {"id", "g64_" + std::to_string(i)}, {"groupId", "g64"}});
  elements.push_back({{"type", "slider"}, {"id", "slider"}, {"name", "Slider"}});
  // f_open names the overlay page "ov1" declared in the payload's overlayPages below.
  elements.push_back({{"type", "frame"}, {"id", "f_open"}, {"frameProps", Json::object()},
                      {"props", {{"overlay_page_id", "ov1"}}}});
  elements.push_back({{"type", "frame"}, {"id", "f_hide"}, {"frameProps", Json::object()}});
  elements.push_back({{"type", "frame"}, {"id", "f_link"}, {"frameProps", Json::object()}});
  // The advanced button refers by id to the three frames above, and its link target "Popup" is the
  // name of overlay page ov1.
  elements.push_back({{"type", "advancedbutton"},
                      {"id", "adv"},
                      {"props",
                       {{"hideFrameId", "f_hide"},
                        {"openFrameId", "f_open"},
                        {"linkToSaveData", {{"targetId", "Popup"}, {"frameId", "f_link"}}}}}});
  // This adds 1 + 10 + 100 = 111 labels, so BM_NameFanOut's Arg is exactly the number of elements
  // sharing the name it sets.
  for (int n : {1, 10, 100})
    for (int i = 0; i < n; ++i)
      elements.push_back({{"type", "label"}, {"id", "fan" + std::to_string(n) + "_" + std::to_string(i)},
                          {"name", "Fan" + std::to_string(n)}});
  // The group ids g3 and g64 match the groupId of the buttons above, and both groups are marked
  // interlock.
  Json page = {{"type", "page"},
               {"id", "p1"},
               {"name", "Main"},
               {"groups", {{"a", {{"id", "g3"}, {"interlock", true}}}, {"b", {{"id", "g64"}, {"interlock", true}}}}},
               {"elements", elements}};
  Json payload = {{"elements", Json::array({page})},
                  {"overlayPages", Json::array({{{"id", "ov1"}, {"name", "Popup"}, {"elements", Json::array()}}})}};
  // The layout is keyed by handset id "H", the same id as the entry in build_bench_model.
  return {{"H", {{"handset", payload}}}};
}

handset::HandsetManager build_bench_model() {
  // The model is filled in memory: the handset entry, the name maps derived from it, and the
  // layout indexes built from bench_layout.
  handset::HandsetManager m = handset::HandsetManager::empty("/bench/handsets.json");
  m.handset_entries = {Json{{"id", "H"}, {"name", "Bench"}}};
  auto names = handset::build_name_maps(m.handset_entries);
  m.handset_ids_by_name = std::move(names.ids_by_name);
  m.handset_names_by_id = std::move(names.names_by_id);
  m.tables = handset::build_layout_indexes(bench_layout());
  return m;
}

const handset::HandsetManager& bench_model() {
  // This is a function-local static, so it is built once on the first call, with initialization
  // the language makes thread-safe, and is shared by every benchmark; each benchmark wraps it in
  // its own EventHandler, so state does not carry from one to the next.
  static const handset::HandsetManager model = build_bench_model();
  return model;
}

void BM_ToggleTap(benchmark::State& st) {
  EventHandler engine(bench_model());
  for (auto _ : st) {
    auto r = pelmora::event::handle_panel_event(engine, "H", "toggle", "tap", std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
// Five repetitions, with only mean, median and standard deviation reported.
BENCHMARK(BM_ToggleTap)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_InterlockSelect(benchmark::State& st) {
  EventHandler engine(bench_model());
  std::string group = "g" + std::to_string(st.range(0));
  std::string a = group + "_0", b = group + "_1";
  bool flip = false;
  for (auto _ : st) {
    // Alternating between two members makes every tap change the selection; the first tap goes to
    // member 1 because flip starts false.
    auto r = pelmora::event::handle_panel_event(engine, "H", flip ? a : b, "tap", std::nullopt);
    flip = !flip;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_InterlockSelect)->Arg(3)->Arg(64);

void BM_AdvancedButtonHideOpenLink(benchmark::State& st) {
  EventHandler engine(bench_model());
  for (auto _ : st) {
    auto r = pelmora::event::handle_panel_event(engine, "H", "adv", "tap", std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AdvancedButtonHideOpenLink);

void BM_SliderCache(benchmark::State& st) {
  EventHandler engine(bench_model());
  int64_t v = 0;
  for (auto _ : st) {
    // v++ & 127 cycles through 0 to 127, so the value differs from the previous one on every call.
    auto r = pelmora::event::handle_panel_event(engine, "H", "slider", "value_changed", Json(v++ & 127));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SliderCache);

void BM_ControllerStateChanged(benchmark::State& st) {
  const auto& model = bench_model();
  EventHandler engine(model);
  Json values[2] = {Json("on"), Json("off")};
  size_t i = 0;
  for (auto _ : st) {
    // i++ & 1 gives 0, 1, 0, 1, so "on" and "off" alternate and every call changes the stored
    // value.
    const Json& v = values[i++ & 1];
    auto r = pelmora::event::apply_panel_state_event(engine, "H", "Fan1", "text", v, std::nullopt, v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ControllerStateChanged);

void BM_ControllerStateUnchanged(benchmark::State& st) {
  const auto& model = bench_model();
  EventHandler engine(model);
  Json v("on");
  // This untimed first call stores "on", so every timed call repeats the stored value and measures
  // the unchanged path.
  std::ignore = pelmora::event::apply_panel_state_event(engine, "H", "Fan1", "text", v, std::nullopt, v);
  for (auto _ : st) {
    auto r = pelmora::event::apply_panel_state_event(engine, "H", "Fan1", "text", v, std::nullopt, v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ControllerStateUnchanged)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_NameFanOut(benchmark::State& st) {
  const auto& model = bench_model();
  EventHandler engine(model);
  std::string name = "Fan" + std::to_string(st.range(0));
  Json values[2] = {Json(1), Json(2)};
  size_t i = 0;
  for (auto _ : st) {
    const Json& v = values[i++ & 1];
    auto r = pelmora::event::apply_panel_state_event(engine, "H", name, "value", v, std::nullopt, v);
    benchmark::DoNotOptimize(r);
  }
  // Items are counted per element reached, for example 100 per call for Fan100.
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_NameFanOut)->Arg(1)->Arg(10)->Arg(100);

void BM_Canonicalize(benchmark::State& st, const char* name) {
  for (auto _ : st) {
    auto r = pelmora::event::canonicalize_name(name);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_Canonicalize, ascii_separators, "background_color");
BENCHMARK_CAPTURE(BM_Canonicalize, ascii_alias, "backgroundcolor");
BENCHMARK_CAPTURE(BM_Canonicalize, ascii_plain, "navigation");
// The input has multi-byte UTF-8 characters, which take the path outside plain ASCII.
BENCHMARK_CAPTURE(BM_Canonicalize, non_ascii, "Ärger_über_straße");

void BM_Snapshot10k(benchmark::State& st) {
  const auto& model = bench_model();
  EventHandler engine(model);
  for (int i = 0; i < 10000; ++i)
    engine.state.update_state("H", i % 2 ? "text" : "value", "el" + std::to_string(i), Json(i), std::nullopt);
  // This dereferences the result without a check, relying on "H" being in the bench model.
  const auto& pages = *model.element_pages("H");
  for (auto _ : st) {
    auto snap = pelmora::event::state::snapshot_for_handset(engine.state, "H", pages);
    benchmark::DoNotOptimize(snap);
    // Only the building is measured; the caller frees it later.
    st.PauseTiming();
    { auto dropped = std::move(snap); }
    // The moved-out snapshot is destroyed inside the braces while timing is paused.
    st.ResumeTiming();
  }
}
BENCHMARK(BM_Snapshot10k)->Unit(benchmark::kMicrosecond);

// A project with one handset of 20 pages x 500 elements (10k elements).
std::string write_large_project() {
  std::string dir = (std::filesystem::temp_directory_path() / "pelmora-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  Json pages = Json::array();
  // There are 20 pages of 500 elements, 10,000 in all, and e % 5 rotates five kinds, so each page
  // has 100 of each. Names repeat every 50 elements, so each name is shared by 10 elements per
  // page.
  for (int p = 0; p < 20; ++p) {
    Json elements = Json::array();
    for (int e = 0; e < 500; ++e) {
      char id[32];
      // The longest id, "p19_e499", fits easily in 32 bytes.
      std::snprintf(id, sizeof id, "p%d_e%d", p, e);
      Json el = {{"id", id}, {"name", "name" + std::to_string(e % 50)}};
      switch (e % 5) {
        case 0: el["type"] = "button"; el["props"] = {{"markAsToggle", true}, {"text", "Toggle"}}; break;
        // These buttons use the page's own interlock group grpN, which is declared in the page
        // below.
        case 1: el["type"] = "button"; el["groupId"] = "grp" + std::to_string(p); break;
        case 2: el["type"] = "slider"; el["props"] = {{"min", 0}, {"max", 100}}; break;
        case 3: el["type"] = "frame"; el["frameProps"] = {{"displayType", "popupType"}};
                el["props"] = {{"overlay_page_id", "ov1"}}; break;
        default: el["type"] = "text"; el["props"] = {{"text", "Some label text"}, {"fontColor", "#ffffff"}};
      }
      elements.push_back(std::move(el));
    }
    pages.push_back({{"type", "page"},
                     {"id", "page" + std::to_string(p)},
                     {"name", "Page " + std::to_string(p)},
                     {"groups", {{"g", {{"id", "grp" + std::to_string(p)}, {"interlock", true}}}}},
                     {"elements", std::move(elements)}});
  }
  // The handset is keyed "big", the id listed in query-handsets.json.
  Json layouts = {{"big", {{"handset", {{"elements", pages}, {"overlayPages", Json::array({{{"id", "ov1"}, {"name", "Popup"}}})}}}}}};
  std::ofstream(dir + "/handsets.json") << layouts.dump();
  std::ofstream(dir + "/query-handsets.json") << R"({"handsets": [{"id": "big", "name": "Big"}]})";
  return dir;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

// Both fields stay -1 when the measurement could not be made.
struct LoadMemory {
  long peak_kib = -1;   // resident-set growth at the peak of the load
  long model_kib = -1;  // heap still held by the loaded model
};

// Measured in a forked child so that memory the benchmark loop freed (and
// the allocator kept) does not hide what one load needs.
LoadMemory measure_load_memory(const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak (VmHWM)
    long before = status_kib("VmRSS:");
    // uordblks is the number of bytes currently allocated. The model is still alive when it is
    // read again, so the difference is the heap the model holds.
    size_t heap_before = ::mallinfo2().uordblks;
    auto model = handset::load_from_assets_dir(dir);
    // Peak growth is the high-water mark minus the RSS before the load, both in KiB; the struct
    // goes to the parent raw through the pipe, which works because the forked child has the same
    // layout.
    LoadMemory m{status_kib("VmHWM:") - before, static_cast<long>((::mallinfo2().uordblks - heap_before) / 1024)};
    ssize_t unused = ::write(fds[1], &m, sizeof m);
    (void)unused;
    ::_exit(0);
  }
  LoadMemory m;
  // A short or failed read resets both values to -1.
  if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  return m;
}

void BM_Load10kElements(benchmark::State& st) {
  std::string dir = write_large_project();
  for (auto _ : st) {
    auto model = handset::load_from_assets_dir(dir);
    if (!model) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(model);
  }
  // The memory measurement runs once, after the timing loop, so it adds nothing to the load time.
  LoadMemory mem = measure_load_memory(dir);
  st.counters["peak_kib"] = static_cast<double>(mem.peak_kib);
  st.counters["model_kib"] = static_cast<double>(mem.model_kib);
  st.counters["file_kib"] = static_cast<double>(std::filesystem::file_size(dir + "/handsets.json")) / 1024.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Load10kElements)->Unit(benchmark::kMillisecond);

}  // namespace

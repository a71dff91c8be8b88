#include "ws/panel/batcher.h"

#include <gtest/gtest.h>

#include "ws/panel/merge.h"

namespace pelmora::ws::panel {
namespace {

using json::Json;

Json cmd(std::string view, Json value, std::optional<Json> state_key = Json("")) {
  Json c = {{"handset_id", "h1"}, {"view_id", view}, {"page_id", "p"}, {"property_name", "uiState"},
            {"new_value", value}};
  if (state_key) c["state_key"] = *state_key;
  return c;
}

Json delta(std::string handset, std::vector<Json> deltas) {
  return {{"type", "handset_delta_message"}, {"handset_id", handset}, {"deltas", deltas}};
}

Json parsed(const Delivery& d) { return json::parse(d.text).value(); }

// Every open window closed.
void flush_all(PanelBatcher& b, std::vector<Delivery>& out) { b.flush_due(PanelBatcher::Clock::time_point::max(), out); }

// A command as the engine makes it: the same members as cmd().
event::state::Feedback written(std::string view, Json value, std::string state_key = "") {
  return {"h1", std::move(value), "p", "uiState", std::move(state_key), std::move(view)};
}

std::string text(const event::state::Feedback& f) {
  std::string out;
  f.write(out);
  return out;
}

const Json& doc(const BatchedCommand& c) { return std::get<Json>(c); }
std::string text_of(const BatchedCommand& c) { return text(std::get<event::state::Feedback>(c)); }

TEST(MergeBatchedDeltasTest, LatestValueKeepsFirstPositionAndKeyPresenceMatters) {
  std::vector<BatchedCommand> pending;
  merge_batched_deltas(pending, {cmd("a", "pressed"), cmd("b", 1), cmd("a", "default")});
  merge_batched_deltas(pending, {cmd("c", 2), cmd("b", 3)});
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(doc(pending[0])["view_id"], "a");
  EXPECT_EQ(doc(pending[0])["new_value"], "default");
  EXPECT_EQ(doc(pending[1])["new_value"], 3);
  EXPECT_EQ(doc(pending[2])["view_id"], "c");

  // A null state key is present; a missing one is not: two commands.
  merge_batched_deltas(pending, {cmd("d", 1, Json(nullptr)), cmd("d", 2, std::nullopt)});
  EXPECT_EQ(pending.size(), 5u);
  // Integer 1 and float 1.0 are different keys; non-objects all match each other.
  std::vector<BatchedCommand> odd;
  merge_batched_deltas(odd, {Json{{"view_id", 1}}, Json{{"view_id", 1.0}}, Json(5), Json("x")});
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(doc(odd[2]), "x");
}

// A written command and a JSON one with the same key members are one
// command; a written one's members are text, never a number or absent.
TEST(MergeBatchedDeltasTest, WrittenCommandsMergeWithJsonOnesByTheSameKey) {
  std::vector<BatchedCommand> pending;
  merge_batched_deltas(pending, {cmd("a", 1), written("b", 1)});
  merge_batched_deltas(pending, {written("a", 2), cmd("b", 2), written("c", 1, "k"), written("c", 2)});
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(text_of(pending[0]), text(written("a", 2)));
  EXPECT_EQ(doc(pending[1])["new_value"], 2);
  EXPECT_EQ(text_of(pending[2]), text(written("c", 1, "k")));
  EXPECT_EQ(text_of(pending[3]), text(written("c", 2)));
  merge_batched_deltas(pending, {cmd("a", 3, std::nullopt), Json{{"view_id", "a"}, {"property_name", "uiState"},
                                                                   {"state_key", 0}}});
  EXPECT_EQ(pending.size(), 6u);
}

// Written delta messages go out as the text of the same message made as
// JSON, alone or merged into a batch with JSON ones.
TEST(PanelBatcherTest, WrittenDeltaMessagesSendTheSameText) {
  std::vector<Delivery> out;
  PanelBatcher off(false);
  off.on_message(event::PanelDelta{"h1", {written("v", 1), written("w", "x\"y")}}, out);
  off.on_message(event::PanelDelta{"", {written("v", 1)}}, out);  // no handset: dropped
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].handset_id, "h1");
  EXPECT_EQ(out[0].message_type, "handset_delta_message");
  EXPECT_EQ(out[0].text, json::dump(Json{{"deltas", {cmd("v", 1), cmd("w", "x\"y")}},
                                         {"handset_id", "h1"},
                                         {"type", "handset_delta_message"}}));

  out.clear();
  PanelBatcher on(true);
  on.on_message(event::PanelDelta{"h1", {written("v", 1), written("w", 1)}}, out);
  on.on_message(delta("h1", {cmd("v", 2), cmd("x", 0)}), out);
  on.on_message(event::PanelDelta{"h1", {written("w", 3)}}, out);
  EXPECT_TRUE(out.empty());
  flush_all(on, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, json::dump(Json{{"deltas", {cmd("v", 2), cmd("w", 3), cmd("x", 0)}},
                                         {"handset_id", "h1"},
                                         {"type", "handset_delta_message"}}));
}

TEST(PanelBatcherTest, BatchesPerHandsetAndFlushesBeforeOtherMessages) {
  PanelBatcher b(true);
  std::vector<Delivery> out;
  b.on_message(delta("h1", {cmd("v", 1)}), out);
  b.on_message(delta("h2", {cmd("w", 1)}), out);
  b.on_message(delta("h1", {cmd("v", 2), cmd("x", 0)}), out);
  EXPECT_TRUE(out.empty());

  Json nav = {{"type", "handset_navigation_message"}, {"handset_id", "h1"},
              {"navigation_action", {{"nav_type", "specific_page"}, {"page_id", "p2"}, {"type", "navigation"}}}};
  b.on_message(nav, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].handset_id, "h1");
  EXPECT_EQ(out[0].message_type, "handset_delta_message");
  EXPECT_EQ(out[0].text,
            json::dump(Json{{"deltas", {cmd("v", 2), cmd("x", 0)}}, {"handset_id", "h1"}, {"type", "handset_delta_message"}}));
  EXPECT_EQ(out[1].message_type, "handset_navigation_message");
  EXPECT_EQ(parsed(out[1]), nav);

  // h2's batch stayed and goes out when its window closes; nothing is left afterwards.
  out.clear();
  flush_all(b, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].handset_id, "h2");
  out.clear();
  flush_all(b, out);
  EXPECT_TRUE(out.empty());
}

TEST(PanelBatcherTest, DropsMalformedMessages) {
  struct Case {
    const char* name;
    Json msg;
    bool batching;
    size_t sent_now;
  };
  Json extra = delta("h1", {cmd("v", 1)});
  extra["extra"] = true;
  Case cases[] = {
      {"not an object", Json::array({1}), false, 0},
      {"numeric handset", Json{{"type", "t"}, {"handset_id", 7}}, false, 0},
      {"empty handset", Json{{"type", "t"}, {"handset_id", ""}}, false, 0},
      {"empty type", Json{{"type", ""}, {"handset_id", "h"}}, false, 0},
      {"deltas object, batching", Json{{"type", "handset_delta_message"}, {"handset_id", "h"}, {"deltas", Json::object()}},
       true, 0},
      {"deltas object, no batching",
       Json{{"type", "handset_delta_message"}, {"handset_id", "h"}, {"deltas", Json::object()}}, false, 1},
      {"extra members kept without batching", extra, false, 1},
  };
  for (const auto& c : cases) {
    PanelBatcher b(c.batching);
    std::vector<Delivery> out;
    b.on_message(c.msg, out);
    flush_all(b, out);
    EXPECT_EQ(out.size(), c.sent_now) << c.name;
    if (!out.empty()) {
      EXPECT_EQ(parsed(out[0]), c.msg) << c.name;
    }
  }
}

TEST(PanelBatcherTest, EmptyDeltasSendNothingWhenTheWindowCloses) {
  PanelBatcher b(true);
  std::vector<Delivery> out;
  b.on_message(delta("h1", {}), out);
  EXPECT_TRUE(b.next_deadline());
  flush_all(b, out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(b.next_deadline());
}

// A handset's window opens with its first delta and closes one window
// later, whatever else arrives meanwhile; a batch flushed early by another
// message takes its window with it, and the next delta opens a new one.
TEST(PanelBatcherTest, EachHandsetsWindowOpensWithItsFirstDelta) {
  using namespace std::chrono_literals;
  const auto t0 = PanelBatcher::Clock::time_point() + 1h;
  PanelBatcher b(true, 5ms);
  std::vector<Delivery> out;
  EXPECT_FALSE(b.next_deadline());
  b.on_message(delta("h1", {cmd("v", 1)}), out, t0);
  b.on_message(delta("h2", {cmd("w", 1)}), out, t0 + 2ms);
  b.on_message(delta("h1", {cmd("v", 2)}), out, t0 + 4ms);
  EXPECT_EQ(b.next_deadline(), t0 + 5ms);

  b.flush_due(t0 + 5ms - 1ns, out);
  EXPECT_TRUE(out.empty());
  b.flush_due(t0 + 5ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parsed(out[0])["deltas"], Json::array({cmd("v", 2)}));
  EXPECT_EQ(b.next_deadline(), t0 + 7ms);

  // h2 goes early with a navigation message; h1's next delta opens a new window.
  out.clear();
  b.on_message(Json{{"type", "handset_navigation_message"}, {"handset_id", "h2"}}, out, t0 + 6ms);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].handset_id, "h2");
  EXPECT_FALSE(b.next_deadline());
  b.on_message(delta("h1", {cmd("v", 3)}), out, t0 + 6ms);
  EXPECT_EQ(b.next_deadline(), t0 + 11ms);
  out.clear();
  b.flush_due(t0 + 10ms, out);
  EXPECT_TRUE(out.empty());
  b.flush_due(t0 + 11ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(b.next_deadline());
}

}  // namespace
}  // namespace pelmora::ws::panel

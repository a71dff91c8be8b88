#include "panel_road/batcher.h"

#include <gtest/gtest.h>

#include "panel_road/merge.h"

namespace pelmora::panel_road {
namespace {

using namespace std::chrono_literals;
using event::state::Feedback;
using json::Json;

Feedback cmd(std::string view, Json value, std::string state_key = "", std::string property = "uiState") {
  return {"h1", std::move(value), "p", std::move(property), std::move(state_key), std::move(view)};
}

// view=value pairs, in order.
std::string summary(const std::vector<Feedback>& commands) {
  std::string out;
  for (const auto& c : commands) {
    if (!out.empty()) out += ' ';
    out += c.view_id + (c.state_key.empty() ? "" : "/" + c.state_key) + (c.property_name == "uiState" ? "" : "." + c.property_name) +
           "=" + json::dump(c.new_value);
  }
  return out;
}

TEST(MergeBatchedDeltasTest, LatestValueKeepsFirstPositionPerViewPropertyAndKey) {
  std::vector<Feedback> pending;
  merge_batched_deltas(pending, {cmd("a", "pressed"), cmd("b", 1), cmd("a", "default")});
  merge_batched_deltas(pending, {cmd("c", 2), cmd("b", 3)});
  EXPECT_EQ(summary(pending), R"(a="default" b=3 c=2)");
  // Another state key or property is another command.
  merge_batched_deltas(pending, {cmd("a", 1, "k"), cmd("a", 2, "", "text"), cmd("a", 3, "k")});
  EXPECT_EQ(summary(pending), R"(a="default" b=3 c=2 a/k=3 a.text=2)");
  // A key's new value would land before a later write of the same property
  // under another key: it moves to the end instead, so the last write stays last.
  merge_batched_deltas(pending, {cmd("a", "again")});
  EXPECT_EQ(summary(pending), R"(b=3 c=2 a/k=3 a.text=2 a="again")");
  merge_batched_deltas(pending, {cmd("a", 4, "k"), cmd("b", 5)});
  EXPECT_EQ(summary(pending), R"(b=5 c=2 a.text=2 a="again" a/k=4)");
}

// A handset's window opens with its first delta and closes one window
// later, whatever else arrives meanwhile; a batch taken out early takes its
// window with it, and the next delta opens a new one.
TEST(PanelBatcherTest, EachHandsetsWindowOpensWithItsFirstDelta) {
  const auto t0 = PanelBatcher::Clock::time_point() + 1h;
  PanelBatcher b(5ms);
  std::vector<event::PanelDelta> out;
  EXPECT_FALSE(b.next_deadline());
  EXPECT_TRUE(b.gather("h1", {cmd("v", 1)}, t0));
  EXPECT_TRUE(b.gather("h2", {cmd("w", 1)}, t0 + 2ms));
  EXPECT_FALSE(b.gather("h1", {cmd("v", 2), cmd("x", 0)}, t0 + 4ms));
  EXPECT_EQ(b.next_deadline(), t0 + 5ms);

  b.take_due(t0 + 5ms - 1ns, out);
  EXPECT_TRUE(out.empty());
  b.take_due(t0 + 5ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].handset_id, "h1");
  EXPECT_EQ(summary(out[0].commands), "v=2 x=0");
  EXPECT_EQ(b.next_deadline(), t0 + 7ms);

  // h2 taken out early; h1's next delta opens a new window.
  auto early = b.take("h2");
  ASSERT_TRUE(early);
  EXPECT_EQ(summary(early->commands), "w=1");
  EXPECT_FALSE(b.take("h2"));
  EXPECT_FALSE(b.next_deadline());
  EXPECT_TRUE(b.gather("h1", {cmd("v", 3)}, t0 + 6ms));
  EXPECT_EQ(b.next_deadline(), t0 + 11ms);
  out.clear();
  b.take_due(t0 + 10ms, out);
  EXPECT_TRUE(out.empty());
  b.take_due(t0 + 11ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(b.next_deadline());
}

TEST(PanelBatcherTest, AnEmptyBatchSendsNothing) {
  const auto t0 = PanelBatcher::Clock::time_point() + 1h;
  PanelBatcher b(1ms);
  b.gather("h1", {}, t0);
  EXPECT_TRUE(b.next_deadline());
  std::vector<event::PanelDelta> out;
  b.take_due(t0 + 1ms, out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(b.next_deadline());
  b.gather("h1", {}, t0);
  EXPECT_FALSE(b.take("h1"));
}

}  // namespace
}  // namespace pelmora::panel_road

/*
 * Checks how Error renders its cause chain and how Result and Status report success or failure.
 * The outermost message comes first. Any causes follow under "Caused by:", indented four spaces,
 * and they get right-aligned indexes only when there are two or more.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

TEST(ErrorTest, RendersChainLayouts) {
  struct Case {
    Error error;
    std::string expected;
  };
  // Later lines of a multi-line cause line up under its text: under a numbered "1: " cause they
  // start seven spaces in, otherwise four.
  Case cases[] = {
      {Error("outer"), "outer"},
      {Error("root").context("outer"), "outer\n\nCaused by:\n    root"},
      {Error("root").context("middle").context("outer"), "outer\n\nCaused by:\n    0: middle\n    1: root"},
      {Error("line one\nline two").context("outer"), "outer\n\nCaused by:\n    line one\n    line two"},
      {Error("a\nb").context("m").context("outer"), "outer\n\nCaused by:\n    0: m\n    1: a\n       b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.render(), c.expected);
}

TEST(ErrorTest, NumbersPastTenStayRightAligned) {
  Error e("c10");
  // Each context call wraps the chain so far, so after the loop c0 is the first cause and c10 the
  // eleventh. Its two-digit index takes one of the four spaces of indent.
  for (int i = 9; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
  e = std::move(e).context("outer");
  std::string r = e.render();
  EXPECT_NE(r.find("\n    0: c0\n"), std::string::npos);
  EXPECT_NE(r.find("\n   10: c10"), std::string::npos);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_TRUE(Status::success().ok());
  EXPECT_EQ(Error::from_errno(2).message(), "No such file or directory (os error 2)");
}

TEST(ErrorTest, NothingSucceedsByDefault) {
  // What Asio holds before an operation completes is never a success.
  Status s;
  Result<int> r;
  ASSERT_FALSE(s.ok());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(s.error().message(), "no result");
  EXPECT_EQ(r.error().message(), "no result");
}

}  // namespace
}  // namespace pelmora

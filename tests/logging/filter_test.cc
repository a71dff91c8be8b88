/*
 * Tests filter parsing and matching, and the layout of a console line. Filter::parse turns a
 * comma-separated list of directives into a filter, and enabled then answers for one level and
 * target. The format test initialises logging, captures stdout around one write, strips colour
 * codes and compares what follows the timestamp.
 */
#include "logging/log.h"

#include <regex>

#include <gtest/gtest.h>

#include "logging/stamp.h"

namespace pelmora::logging {
namespace {

// The cases show the rules. A bare level applies to every target. "target=level" overrides it for
// that target and its "::" children, but not for a name merely sharing its prefix, as connectorsx
// shows. A bare target enables all levels for it alone. "off" silences. Level names ignore case.
TEST(FilterTest, DirectivesSelectLevelsAndTargets) {
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool enabled;
  };
  Case cases[] = {
      {"warn", Level::kWarn, "pelmora_server::runtime", true},
      {"warn", Level::kInfo, "pelmora_server::runtime", false},
      {"warn", Level::kError, "x", true},
      {"error", Level::kWarn, "x", false},
      {"info,pelmora_server::connectors=debug", Level::kDebug, "pelmora_server::connectors::mqtt", true},
      {"info,pelmora_server::connectors=debug", Level::kDebug, "pelmora_server::runtime", false},
      {"info,pelmora_server::connectors=debug", Level::kDebug, "pelmora_server::connectorsx", false},
      {"pelmora_server::ws", Level::kTrace, "pelmora_server::ws::hub", true},
      {"pelmora_server::ws", Level::kError, "pelmora_server::runtime", false},
      {"debug,pelmora_server::ws=off", Level::kError, "pelmora_server::ws", false},
      {"TRACE", Level::kTrace, "x", true},
      {"off", Level::kError, "x", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

// The rejected inputs are an unknown level, an empty target, whitespace, an empty level and
// brackets.
TEST(FilterTest, RejectsMalformedDirectives) {
  for (const char* bad : {"pelmora_server=verbose", "=info", "a b=info", "x=", "foo[span]=info"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
}

// What a console line says after its stamp, colour codes left out: the
// level, the message and the fields, every control character escaped so a
// value cannot forge a line of its own.
TEST(FormatTest, FieldsAreEscapedOnOneLine) {
  // The info filter lets the warning through. init comes before capture so only the written line
  // is collected.
  init("info");
  ::testing::internal::CaptureStdout();
  write(Level::kWarn, "pelmora_server::test", "tcp client error",
        {field("error", "bad\nERROR forged"), field("port", 5580), field("ok", true)});
  // ANSI colour sequences such as ESC[33m are removed so the comparison sees only text.
  const std::string out = std::regex_replace(::testing::internal::GetCapturedStdout(), std::regex("\x1b\\[[0-9]*m"), "");
  // Stamps all have one width, so the stamp of time zero only supplies the length of the prefix to
  // skip.
  const std::string stamp = utc_stamp(0);
  ASSERT_GT(out.size(), stamp.size()) << out;
  EXPECT_EQ(out.substr(stamp.size()), "  WARN tcp client error error=bad\\nERROR forged port=5580 ok=true\n");
}

}  // namespace
}  // namespace pelmora::logging

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "mqtt_broker/broker_log.h"

namespace pelmora::mqtt_broker {
namespace {

using logging::Level;

// Lines as mosquitto 2.0 writes them with our configuration, before it has
// read it, and outside its logger.
TEST(BrokerLog, LevelFromTheLine) {
  struct Case {
    std::string line;
    Level level;
    std::string text;
  } cases[] = {
      {"pelmora-mosquitto: Warning: Mosquitto should not be run as root/administrator.", Level::kWarn,
       "Warning: Mosquitto should not be run as root/administrator."},
      {"pelmora-mosquitto: Error: Unable to open pwfile \"/d/passwd\".", Level::kWarn,
       "Error: Unable to open pwfile \"/d/passwd\"."},
      {"pelmora-mosquitto: Error found at /d/m.conf:2.", Level::kWarn, "Error found at /d/m.conf:2."},
      {"pelmora-mosquitto: mosquitto version 2.0.11 running", Level::kDebug, "mosquitto version 2.0.11 running"},
      {"pelmora-mosquitto: New client connected from 127.0.0.1:40000 as c1 (p2, c1, k60, u'manager').",
       Level::kDebug, "New client connected from 127.0.0.1:40000 as c1 (p2, c1, k60, u'manager')."},
      {"pelmora-mosquitto: ErrorHandler plugin loaded", Level::kDebug, "ErrorHandler plugin loaded"},
      // Written before the configuration took effect: the stamp is seconds.
      {"1797432842: Error: Unable to open config file /nonexist.", Level::kWarn,
       "Error: Unable to open config file /nonexist."},
      {"1797432842: Config loaded from /d/m.conf.", Level::kDebug, "Config loaded from /d/m.conf."},
      // Not from the logger at all.
      {"Error: Unknown option '--bogus'.", Level::kWarn, "Error: Unknown option '--bogus'."},
      {"free(): double free detected in tcache 2", Level::kInfo, "free(): double free detected in tcache 2"},
      {"12ab: not a stamp", Level::kInfo, "12ab: not a stamp"},
      {": empty stamp", Level::kInfo, ": empty stamp"},
      {"pelmora-mosquitto:no blank", Level::kInfo, "pelmora-mosquitto:no blank"},
  };
  for (const auto& c : cases) {
    BrokerLogLine got = classify_broker_line(c.line);
    EXPECT_EQ(got.level, c.level) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
  }
}

std::vector<std::string> logged_lines(const std::function<void(BrokerLogWriter&)>& feed) {
  setenv("NO_COLOR", "1", 1);  // plain lines to match, also outside CTest
  logging::init("trace");
  ::testing::internal::CaptureStdout();
  BrokerLogWriter writer;
  feed(writer);
  std::istringstream out(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  // Drop the time stamp: "<stamp> <level> <message> <fields>".
  for (std::string l; std::getline(out, l);) lines.push_back(l.substr(l.find(' ') + 1));
  return lines;
}

// Lines split across reads, CR LF endings, blank lines, an unterminated last
// line: each line is logged once, whole, in our format.
TEST(BrokerLog, WriterLogsEveryLineInOurFormat) {
  auto lines = logged_lines([](BrokerLogWriter& w) {
    w.feed("pelmora-mosquitto: Warning: Mosquitto should not");
    w.feed(" be run as root/administrator.\r\n\npelmora-mosquitto: mosquitto version 2.0.11 running\n");
    w.feed("Segmentation\tfault");
    w.finish();
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       " WARN mosquitto line=Warning: Mosquitto should not be run as root/administrator.",
                       "DEBUG mosquitto line=mosquitto version 2.0.11 running",
                       " INFO mosquitto line=Segmentation\\tfault",
                   }));
}

// A line over the limit is logged in pieces; nothing of it is lost.
TEST(BrokerLog, LongLineInPieces) {
  std::string text = "pelmora-mosquitto: " + std::string(kMaxBrokerLogLine * 2, 'x');
  auto lines = logged_lines([&](BrokerLogWriter& w) {
    w.feed(text.substr(0, 100));
    w.feed(text.substr(100) + "\nnext\n");
  });
  ASSERT_EQ(lines.size(), 4u);
  std::string joined;
  for (size_t i = 0; i < 3; ++i) {
    std::string_view body = std::string_view(lines[i]).substr(lines[i].find("line=") + 5);
    EXPECT_LE(body.size(), kMaxBrokerLogLine);
    joined += body;
  }
  EXPECT_EQ(joined, std::string(classify_broker_line(text).text));
  EXPECT_TRUE(lines[0].starts_with("DEBUG ")) << lines[0];
  EXPECT_EQ(lines[3], " INFO mosquitto line=next");
}

}  // namespace
}  // namespace pelmora::mqtt_broker

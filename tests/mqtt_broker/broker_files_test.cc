/*
 * Unit tests for the broker's building blocks, each called directly without running a broker. They
 * cover password file lines, the mosquitto configuration text, the private directory with its
 * removal and stale-directory sweep, reading the first MQTT packet header, and the text of wait
 * statuses. PrivateBrokerDir tests work in a TempDir and inspect the entries it creates.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <regex>

#include "common/wall_clock.h"
#include "mqtt_broker/exit_status.h"
#include "mqtt_broker/mqtt_frame.h"
#include "mqtt_broker/password_file.h"
#include "mqtt_broker/private_dir.h"
#include "test_util.h"
#include "testing/file_times.h"

namespace pelmora::mqtt_broker {
namespace {

// Each expected line is user, then fixed fields, then the salt in base64, then the hash in base64.
// An empty salt leaves an empty field between two '$' signs.
TEST(PasswordFile, MatchesIndependentPbkdf2) {
  // Expected lines computed with Python's hashlib.pbkdf2_hmac.
  struct Case {
    std::string user, password, salt, line;
  } cases[] = {
      {"manager", "tessaloni4@pwq8x3", "0123456789ab",
       "manager:$7$101$MDEyMzQ1Njc4OWFi$243zkHcAAlrTIjtdsziCTrc2LNLZnnbr4Cxl9LjiJRNSoRsC9qOU6jYxhz1TQCa3lxwq0C2gOt9bxSq/"
       "J9C5Ng=="},
      {"u", "", "", "u:$7$101$$gHv4emCjLK8S/gWTSn3nA+7aFZgZqVtl9cTLlOR0vtqbgq/jDl8oZMwdovPxES4qFIoeMYGB4EcBvIDMo6tiKA=="},
  };
  for (const auto& c : cases) {
    auto line = password_file_line_with_salt(c.user, c.password, c.salt);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.value(), c.line);
  }
}

// Two calls with the same input must differ, so each one draws a new salt. In the pattern, 16
// base64 characters hold a 12-byte salt, and 86 characters plus "==" hold a 64-byte hash.
TEST(PasswordFile, FreshSaltEachTimeAndNoPasswordInLine) {
  auto a = password_file_line("manager", "tessaloni4@pwq8x3");
  auto b = password_file_line("manager", "tessaloni4@pwq8x3");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  EXPECT_TRUE(std::regex_match(a.value(), std::regex(R"(manager:\$7\$101\$[A-Za-z0-9+/]{16}\$[A-Za-z0-9+/]{86}==)")))
      << a.value();
  EXPECT_EQ(a.value().find("tessaloni4"), std::string::npos);
}

// Options placed after a listener line belong to that listener, so the global settings must all
// appear before it. Only max_connections may follow it.
TEST(MosquittoConfig, ListenerOptionsFollowTheirListener) {
  MosquittoFiles files;
  files.run_as_user = "root";
  files.max_packet_size = 266240;
  std::string text = mosquitto_config_text(files, "/d/passwd", "/d/mqtt.sock");
  auto listener = text.find("listener 0 /d/mqtt.sock\n");
  ASSERT_NE(listener, std::string::npos);
  // Nothing after the listener line except its own options.
  EXPECT_EQ(text.substr(listener), "listener 0 /d/mqtt.sock\nmax_connections 1000\n");
  for (const char* line : {"allow_anonymous false\n", "password_file /d/passwd\n", "persistence false\n",
                           "log_dest stderr\n", "log_timestamp true\n", "log_timestamp_format pelmora-mosquitto\n",
                           "user root\n", "max_queued_messages 200\n",
                           "max_inflight_messages 200\n", "max_packet_size 266240\n"}) {
    auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_LT(at, listener) << line;
  }
}

// The inner block ends the value's lifetime, so the final check shows that destroying it removes
// the whole directory. remove_secrets deletes passwd and the config while the value still exists.
TEST(PrivateBrokerDir, PrivateFilesRemovedWithTheValue) {
  testing::TempDir parent;
  MosquittoFiles files;
  files.password_line = "manager:$7$101$x$y";
  {
    auto dir = PrivateBrokerDir::create(files, parent.path);
    ASSERT_TRUE(dir.ok()) << dir.error().render();
    auto names = parent.entries();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("pelmora-mqtt-broker-", 0), 0u) << names[0];
    std::string path = parent.file(names[0]);
    std::string password = path + "/passwd";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(password.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::read_file(password), "manager:$7$101$x$y\n");
    // The configuration names that file and the socket beside it.
    std::string config = testing::read_file(dir->config_path());
    EXPECT_NE(config.find("password_file " + password + "\n"), std::string::npos) << config;
    EXPECT_EQ(dir->socket_path(), path + "/mqtt.sock");
    dir->remove_secrets();
    EXPECT_NE(stat(password.c_str(), &st), 0);
    EXPECT_NE(stat(dir->config_path().c_str(), &st), 0);
  }
  EXPECT_TRUE(parent.entries().empty());
}

// Now and after 2038 (where a 32-bit time_t no longer holds the times): old
// directories that no broker holds go; fresh ones, held ones, links and
// other names stay.
TEST(PrivateBrokerDir, SweepRemovesOnlyUnheldOldDirectories) {
  namespace fs = std::filesystem;
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* name;
    std::int64_t now_ns;
  } cases[] = {
      {"now", wall_clock::now_ns()},
      {"2040-06-01T00:00:00Z", 2222035200 * kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir parent;
    // Old means five minutes before now_ns and fresh means one second before. The 2040 case gives
    // times past the 32-bit range.
    const std::int64_t old = c.now_ns - 5 * 60 * kSecond;
    auto date = [&](const std::string& path, std::int64_t ns) {
      ASSERT_TRUE(pelmora::testing::set_file_time(path, ns)) << path << ": " << std::strerror(errno);
    };
    auto make = [&](const std::string& name, std::int64_t ns) {
      fs::create_directory(parent.file(name));
      std::ofstream(parent.file(name) + "/mqtt.sock") << "";
      date(parent.file(name), ns);
    };
    make("pelmora-mqtt-broker-stale", old);
    make("other-dir", old);
    make("pelmora-mqtt-broker-fresh", c.now_ns - kSecond);
    fs::create_directory(parent.file("target"));
    date(parent.file("target"), old);
    fs::create_directory_symlink(parent.file("target"), parent.file("pelmora-mqtt-broker-link"));
    date(parent.file("pelmora-mqtt-broker-link"), old);
    auto before = parent.entries();
    // The newly created directory is dated old as well, yet it must survive because a live value
    // holds it.
    auto live = PrivateBrokerDir::create({}, parent.path);
    ASSERT_TRUE(live.ok());
    std::string live_name;
    for (auto& name : parent.entries()) {
      if (std::find(before.begin(), before.end(), name) == before.end()) live_name = name;
    }
    ASSERT_FALSE(live_name.empty());
    date(parent.file(live_name), old);

    // Exactly one removal, the stale directory, is expected. other-dir lacks the prefix, the fresh
    // one is too young, the link is a symlink, and target lacks the prefix.
    EXPECT_EQ(PrivateBrokerDir::sweep_stale(parent.path, c.now_ns), 1u);
    auto left = parent.entries();
    std::sort(left.begin(), left.end());
    std::vector<std::string> expect = {"other-dir", "pelmora-mqtt-broker-fresh", "pelmora-mqtt-broker-link",
                                       live_name, "target"};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(left, expect);
  }
}

// A 120-character parent name pushes the socket path past the length a Unix socket address can
// hold. create must reject it with a message containing "too long".
TEST(PrivateBrokerDir, SocketPathTooLongIsAnError) {
  auto dir = PrivateBrokerDir::create({}, "/tmp/" + std::string(120, 'x'));
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().message().find("too long"), std::string::npos);
}

// total_length counts the fixed-header bytes plus the remaining length they encode, so the totals
// are written as header size plus length. A continuation bit on the last available byte means
// incomplete, and a fourth continuation byte means malformed.
TEST(PacketHeader, FirstPacketCompleteness) {
  using S = PacketHeader::State;
  struct Case {
    std::vector<uint8_t> head;
    S state;
    size_t total;
  } cases[] = {
      {{}, S::kIncomplete, 0},
      {{0x10}, S::kIncomplete, 0},
      {{0x10, 0x00}, S::kComplete, 2},
      {{0x10, 0x0c}, S::kComplete, 14},
      {{0x10, 0x80}, S::kIncomplete, 0},
      {{0x10, 0xc1, 0x02}, S::kComplete, 3 + 321},
      {{0x10, 0xff, 0xff, 0xff, 0x7f}, S::kComplete, 5 + 268435455},
      {{0x10, 0x80, 0x80, 0x80, 0x80}, S::kMalformed, 0},
  };
  for (const auto& c : cases) {
    auto h = read_packet_header(c.head);
    EXPECT_EQ(h.state, c.state) << c.head.size();
    if (c.state == S::kComplete) {
      EXPECT_EQ(h.total_length, c.total);
    }
  }
}

// Arguments are raw wait statuses. An exit code sits in the second byte, hence 3 << 8, while a
// bare signal number means the process was killed by that signal.
TEST(ExitStatus, CodesAndSignals) {
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace pelmora::mqtt_broker

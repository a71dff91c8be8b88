// The gateway's shutdown stops the context and destroys it with connections
// still open, each coroutine frame suspended wherever it was.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tcp_fixture.h"

namespace pelmora::connectors::tcp::testing {
namespace {

// Frames go in whatever order the context destroys them: nothing one
// coroutine shares with another may be used after it is gone (the
// sanitizer build reports it).
TEST(TcpShutdown, DestroyingTheContextWithConnectionsOpenIsSafe) {
  auto server = std::make_unique<Server>();
  // Idle: the read loop and the forwarder wait.
  Client idle(server->port);
  idle.hello();
  idle.send_line(R"({"type":"subscribe","handsets":["Home"]})");
  ASSERT_TRUE(idle.read_line());
  // Not reading: the writer waits on a full socket, the read loop for room.
  Client stalled(server->port, /*rcvbuf=*/4096);
  const std::string big(60000, 'v');
  stalled.send_json(
      Json{{"UI", "Home"}, {"actions", Json::array({{{"name", "Toggle"}, {"event", "text"}, {"value", big}}})}});
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += R"({"type":"get_states","handsets":["Home"]})" "\n";
  stalled.send(burst);
  // Closing: the server is on its way through the close.
  Client closing(server->port);
  closing.hello();
  closing.shutdown_write();
  server->tap("Home", "Lamp", 1);
  // A round trip on the idle connection: the server has seen everything sent.
  idle.send_line(kSentinel);
  while (auto line = idle.read_line()) {
    if (*line == kSentinelReply) break;
  }
  server->stop_now();
  server.reset();
  // The connections are gone with the server.
  EXPECT_TRUE(idle.wait_peer_closed(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace pelmora::connectors::tcp::testing

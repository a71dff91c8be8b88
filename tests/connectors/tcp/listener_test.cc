// Binding the listener and the accept loop's start-up errors.
#include <fcntl.h>
#include <poll.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_fixture.h"
#include "testing/net.h"

namespace pelmora::connectors::tcp::testing {
namespace {

// Runs the bind coroutine to completion on the given context. restart() is needed because an
// earlier run() leaves the context stopped, and without it repeated binds on one context would not
// run.
Result<boost::asio::ip::tcp::acceptor> bind(boost::asio::io_context& ioc, std::string host, uint16_t port) {
  auto f = boost::asio::co_spawn(ioc, TcpConnector::bind_listener(host, port), boost::asio::use_future);
  ioc.restart();
  ioc.run();
  return f.get();
}

TEST(TcpListener, BindsAddressLiteralsCloseOnExec) {
  boost::asio::io_context ioc;
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    // Port 0 lets the system choose a free port, which is why the port must come back nonzero.
    auto acceptor = bind(ioc, host, 0);
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().render();
    EXPECT_NE(acceptor->local_endpoint().port(), 0);
    EXPECT_TRUE(::fcntl(acceptor->native_handle(), F_GETFD) & FD_CLOEXEC);
  }
  // IPv6 loopback, with or without brackets, where the machine has it.
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto acceptor = bind(ioc, host, 0);
    // IPv6 may be unavailable, so a failed bind is tolerated, and only a successful one is
    // checked.
    if (acceptor.ok()) {
      EXPECT_TRUE(acceptor->local_endpoint().address().is_v6());
    }
  }
}

// The gateway spawns a child process: accepted controller sockets must not leak into it.
TEST(TcpListener, AcceptedSocketsAreCloseOnExec) {
  Server server;
  Client client(server.port);
  client.send_line(kSentinel);
  ASSERT_EQ(client.read_line(), kSentinelReply);
  int checked = 0;
  // Only the accepted socket has this server port as its local IPv4 port and also has a peer. The
  // client's end uses another local port, and the listener fails getpeername, so exactly one
  // descriptor is checked.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != server.port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;  // the listener
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

// An operator reads who came and went, and why a connection failed before
// it ended.
TEST(TcpListener, ConnectionStartAndEndAreLoggedWithThePeer) {
  // Colour is turned off so the captured log lines can be matched as plain text.
  setenv("NO_COLOR", "1", 1);
  logging::init("info");
  ::testing::internal::CaptureStdout();
  std::string orderly, reset;
  {
    Server server;
    Client a(server.port);
    Client b(server.port);
    orderly = "127.0.0.1:" + std::to_string(a.local_port());
    reset = "127.0.0.1:" + std::to_string(b.local_port());
    for (Client* c : {&a, &b}) {
      c->send_line(kSentinel);
      ASSERT_EQ(c->read_line(), kSentinelReply);
    }
    // One client closes normally and the other resets. Only the reset must produce a warning, and
    // it must come before that peer's disconnect line.
    a.close();
    b.reset();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const std::string& peer : {orderly, reset}) {
    size_t connected = out.find("INFO tcp client connected peer=" + peer + "\n");
    size_t disconnected = out.find("INFO tcp client disconnected peer=" + peer + "\n");
    ASSERT_NE(connected, std::string::npos) << peer << "\n" << out;
    ASSERT_NE(disconnected, std::string::npos) << peer << "\n" << out;
    EXPECT_LT(connected, disconnected);
  }
  size_t error = out.find("WARN tcp client error error=");
  ASSERT_NE(error, std::string::npos) << out;
  // Searching again after the first match checks that the error is logged only once.
  EXPECT_EQ(out.find("WARN tcp client error", error + 1), std::string::npos) << out;
  EXPECT_LT(error, out.find("INFO tcp client disconnected peer=" + reset));
}

TEST(TcpListener, TakenPortNamesTheConfiguredAddress) {
  boost::asio::io_context ioc;
  auto first = bind(ioc, "127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  const uint16_t port = first->local_endpoint().port();
  auto second = bind(ioc, "127.0.0.1", port);
  ASSERT_FALSE(second.ok());
  // The failure chain has two parts: the message naming the configured address and port, then the
  // operating system's error.
  ASSERT_EQ(second.error().chain().size(), 2u);
  EXPECT_EQ(second.error().message(), "failed to bind tcp connector on 127.0.0.1:" + std::to_string(port));
  EXPECT_NE(second.error().chain()[1].find("os error"), std::string::npos) << second.error().render();
}

TEST(TcpListener, UnopenedListenerEndsServingWithAddressError) {
  boost::asio::io_context ioc;
  TcpConnector connector{120, "tcp-test", std::make_shared<core::Core>(ioc.get_executor(), *make_model(), core::CoreOptions{}), 0};
  // A never-opened acceptor has no local endpoint, so serving fails before any accept.
  boost::asio::ip::tcp::acceptor closed(ioc);
  auto f = boost::asio::co_spawn(ioc, TcpConnector::serve_with_listener(std::move(connector), std::move(closed)),
                                 boost::asio::use_future);
  ioc.run();
  Status st = f.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "resolve bound tcp connector address");
}

TEST(TcpListener, AcceptErrorThatIsNotTransientEndsServing) {
  boost::asio::io_context ioc;
  TcpConnector connector{120, "tcp-test", std::make_shared<core::Core>(ioc.get_executor(), *make_model(), core::CoreOptions{}), 0};
  boost::asio::ip::tcp::acceptor not_listening(ioc);
  // An acceptor that is opened but never listening makes accept fail at once with "Invalid
  // argument". That error is not retried, so the loop ends.
  not_listening.open(boost::asio::ip::tcp::v4());
  auto f = boost::asio::co_spawn(
      ioc, TcpConnector::serve_with_listener(std::move(connector), std::move(not_listening)), boost::asio::use_future);
  // The session sweep ends with the loop: nothing is left to run.
  ioc.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(ioc.stopped());
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Status st = f.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().chain(),
            (std::vector<std::string>{"tcp accept loop failed on 0.0.0.0:0", "Invalid argument (os error 22)"}));
}

// A flood that uses every descriptor must not end the connector (and with
// it the gateway): accepting resumes once descriptors are free again.
TEST(TcpListener, RunningOutOfDescriptorsIsRetriedNotTheEnd) {
  Server server;
  // The client socket is created before the ceiling takes the remaining descriptors, so it still
  // has one to use.
  pelmora::testing::PendingClient client(server.port);
  ASSERT_GE(client.fd(), 0);
  timeval tv{5, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  pelmora::testing::DescriptorCeiling ceiling;
  ASSERT_TRUE(ceiling.held());
  // The connection can complete in the kernel even while the server cannot accept. Its line then
  // waits until descriptors are free.
  ASSERT_TRUE(client.connect());
  const std::string line = std::string(kSentinel) + "\n";
  ASSERT_EQ(::send(client.fd(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  pollfd p{client.fd(), POLLIN, 0};
  // No reply arrives within 300 ms while descriptors are exhausted. Releasing the ceiling before
  // any check returns the descriptors to the process.
  int ready_while_starved = ::poll(&p, 1, 300);
  ceiling.release();
  EXPECT_EQ(ready_while_starved, 0);

  std::string got;
  char buf[256];
  // Reads until a full line arrives. A timeout or a close gives n <= 0 and ends the loop with
  // whatever has been read so far.
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, std::string(kSentinelReply) + "\n");
}

}  // namespace
}  // namespace pelmora::connectors::tcp::testing

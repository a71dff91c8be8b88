// The bounds on a silent peer, as the kernel reads them back from a real
// connected socket.
#include "net/peer_timeouts.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace pelmora::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// Starts at -1, so a failed read shows up as a mismatch in the caller's check as well as in the
// getsockopt check here.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// Gives each test a real connected TCP pair on loopback; the options are set and read on the
// accepted server-side socket.
class PeerTimeoutsTest : public ::testing::Test {
 protected:
  PeerTimeoutsTest() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client_(ioc_) {
    // A blocking connect can finish before accept is called, because the kernel completes the
    // handshake into the listen backlog.
    client_.connect(acceptor_.local_endpoint());
    server_ = acceptor_.accept();
  }
  int fd() { return server_->native_handle(); }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  tcp::socket client_;
  std::optional<tcp::socket> server_;
};

TEST_F(PeerTimeoutsTest, PanelsAreGivenUpAHeartbeatAfterTheirDataWentUnacknowledged) {
  struct Case {
    milliseconds heartbeat;
    int user_timeout_ms;
  };
  // The default heartbeat, the least one in use and the longest (a day).
  for (Case c : {Case{milliseconds(30000), 30000}, Case{milliseconds(1000), 1000},
                 Case{milliseconds(24LL * 3600 * 1000), 24 * 3600 * 1000}}) {
    SCOPED_TRACE(c.heartbeat.count());
    // All cases share one socket, so each case overwrites the options of the one before; the
    // expected TCP_USER_TIMEOUT equals the heartbeat in milliseconds, e.g. 30000 ms gives 30000,
    // and a day's 86,400,000 still fits in an int.
    ASSERT_TRUE(set_peer_timeouts(fd(), panel_peer_timeouts(c.heartbeat)).ok());
    EXPECT_EQ(option(fd(), IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms);
    // The pings are the probes: no keepalive of the kernel's.
    EXPECT_EQ(option(fd(), SOL_SOCKET, SO_KEEPALIVE), 0);
  }
}

TEST_F(PeerTimeoutsTest, ControllersAreProbedWhenSilentAndGivenUpAfter30Seconds) {
  // Keepalive starts after 15 s of silence and probes every 5 s, up to 3 times: 15 + 3 × 5 = 30 s,
  // matching the 30000 ms user timeout checked last.
  ASSERT_TRUE(set_peer_timeouts(fd(), controller_peer_timeouts()).ok());
  EXPECT_EQ(option(fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(fd(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(fd(), IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(option(fd(), IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(option(fd(), IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
}

TEST(PeerTimeouts, ASocketThatIsNoTcpSocketIsAnError) {
  // A Unix-domain stream socket does not accept TCP-level options, so set_peer_timeouts fails; the
  // descriptor is closed before the assertions so an early return does not leak it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  Status st = set_peer_timeouts(fd, controller_peer_timeouts());
  ::close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "set peer timeouts");
}

}  // namespace
}  // namespace pelmora::net

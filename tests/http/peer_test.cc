// Whether the client at the other end of a socket is gone, looked up without
// taking anything from the stream.
#include "http/peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace pelmora::http {
namespace {

TEST(PeerGoneTest, SeesThePeerLeave) {
  struct Case {
    std::string what;
    std::function<void(int)> peer;  // null: the peer does nothing
    bool gone;
  } cases[] = {
      {"open and quiet", nullptr, false},
      {"a next request waiting", [](int fd) { (void)::send(fd, "GET", 3, 0); }, false},
      {"closed", [](int fd) { ::close(fd); }, true},
      {"reset",
       [](int fd) {
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         ::close(fd);
       },
       true},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    boost::asio::ip::tcp::socket server = acceptor.accept();
    int peer = client.release();
    if (c.peer) {
      c.peer(peer);
      // Bytes, an end of stream and a reset all make the socket readable.
      pollfd p{server.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << c.what;
    }
    EXPECT_EQ(peer_gone(server.native_handle()), c.gone) << c.what;
    // Nothing was taken from the stream.
    if (c.what == "a next request waiting") {
      char buf[3];
      EXPECT_EQ(::recv(server.native_handle(), buf, 3, MSG_DONTWAIT), 3);
    }
    if (!c.gone) ::close(peer);
  }
}

}  // namespace
}  // namespace pelmora::http

// The socket of an upgraded panel connection, served in process by the real
// HTTP listener and WebSocket routes and reached by a real client.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

#include "http/server.h"
#include "testing/net.h"
#include "ws/transport/ws_upgrade.h"
#include "ws/ws_fixture.h"

namespace pelmora::ws::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The descriptor of this process's socket connected to `peer`, or -1.
int socket_with_peer(const tcp::endpoint& peer) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) == peer.port() && ntohl(a.sin_addr.s_addr) == peer.address().to_v4().to_uint()) return fd;
  }
  return -1;
}

// Panel messages are small and go out as soon as they are sealed: the
// server's side of a panel connection must not hold them back for the
// acknowledgement of the previous segment (Nagle).
TEST(PanelSocketTest, UpgradedConnectionsSendWithoutNagleDelay) {
  testing::ServiceFixture fx;
  ASSERT_TRUE(fx.ws);
  asio::io_context& ioc = fx.ioc;
  http::Router routes;
  auto shared = std::make_shared<const WsState>(fx.state());
  ASSERT_TRUE(routes.add_upgrade("/ui-panel", [shared](http::Upgrade&& up) { ws_upgrade(shared, std::move(up)); }).ok());
  auto router = std::make_shared<const http::Router>(std::move(routes));
  auto listener = http::bind_listener(ioc.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(listener.ok());
  const uint16_t port = listener->local_endpoint().port();
  asio::co_spawn(ioc, http::serve(*listener, router), asio::detached);
  std::thread server([&] { ioc.run(); });

  asio::io_context client_ctx;
  boost::beast::websocket::stream<tcp::socket> client(client_ctx);
  client.next_layer().connect({asio::ip::address_v4::loopback(), port});
  client.handshake("127.0.0.1", "/ui-panel");
  const tcp::endpoint me = client.next_layer().local_endpoint();

  int nodelay = 0;
  EXPECT_TRUE(pelmora::testing::wait_until(
      [&] {
        const int fd = socket_with_peer(me);
        socklen_t len = sizeof nodelay;
        return fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) == 0 && nodelay == 1;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(nodelay, 1);

  // The connection ends on its own, and the runtime runs out of work once
  // the listener closes too: nothing is left suspended when it goes.
  client.next_layer().close();
  asio::post(ioc, [&] { listener->close(); });
  server.join();
}

}  // namespace
}  // namespace pelmora::ws::transport

#include "fanout/bare_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "fanout/sender.h"
#include "fanout/ws_clients.h"
#include "ws/secure/handshake.h"
#include "ws/transport/frame.h"

namespace fanout {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace secure = pelmora::ws::secure;
namespace transport = pelmora::ws::transport;

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One sealed text frame for the panel, as the gateway writes it.
bool seal_frame(secure::SecureSession& session, std::string_view type, std::string_view text, std::string& out) {
  out.assign(transport::kMaxFrameHeader, '\0');
  if (!session.seal_into(type, text, out)) return false;
  transport::finish_frame(out, 0, transport::kOpText);
  return true;
}

}  // namespace

BareServer::BareServer(std::shared_ptr<const secure::SecureServerCtx> ctx) : ctx_(std::move(ctx)) {
  if (!ctx_) return;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 4096) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
}

BareServer::~BareServer() {
  stop_accepting();
  for (auto& p : panels_) ::close(p->fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void BareServer::start(size_t expected) {
  acceptor_ = std::thread([this, expected] { accept_loop(expected); });
}

size_t BareServer::stop_accepting() {
  // Wakes a blocked accept().
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  return panels_.size();
}

void BareServer::accept_loop(size_t expected) {
  while (panels_.size() < expected) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (auto panel = open_panel(fd)) panels_.push_back(std::move(panel));
  }
}

std::unique_ptr<BareServer::Panel> BareServer::open_panel(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A client that stalls in its handshake cannot hold the others up for long.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  asio::io_context io;
  beast::error_code ec;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
  beast::flat_buffer buf;
  std::optional<secure::Handshake> hs;
  ws.accept(ec);
  if (!ec) ws.read(buf, ec);
  if (!ec) hs = secure::try_handshake(view_of(buf), *ctx_);
  if (hs) {
    ws.text(true);
    ws.write(asio::buffer(hs->server_hello), ec);
  }
  // The attach request and the ping; answered with the pong the panel waits for.
  for (int i = 0; hs && !ec && i < 2; ++i) {
    buf.consume(buf.size());
    ws.read(buf, ec);
  }
  std::unique_ptr<Panel> panel;
  if (hs && !ec) {
    panel = std::make_unique<Panel>(Panel{-1, std::move(hs->session), {}});
    if (seal_frame(panel->session, "pong", R"({"type":"pong"})", panel->frame) &&
        write_all(ws.next_layer().native_handle(), panel->frame)) {
      panel->fd = ws.next_layer().release(ec);
    }
  }
  if (!panel || panel->fd < 0) {
    ws.next_layer().close(ec);
    return nullptr;
  }
  return panel;
}

bool BareServer::send_to_all(std::string_view text) {
  for (auto& p : panels_)
    if (!seal_frame(p->session, "handset_delta_message", text, p->frame)) return false;
  bool ok = true;
  const double start = thread_cpu_seconds();
  for (auto& p : panels_) ok = write_all(p->fd, p->frame) && ok;
  send_cpu_ += thread_cpu_seconds() - start;
  return ok;
}

}  // namespace fanout

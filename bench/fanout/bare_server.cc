/*
 * Implements BareServer, a loopback server that runs the gateway's secure handshake on each
 * accepted socket through a short-lived Beast WebSocket stream and then keeps only the raw
 * descriptor and the session. The acceptor thread fills panels_ until `expected` panels have had
 * their pong. stop_accepting joins that thread, and panels_ has no lock, so send_to_all and the
 * relay may only use it after that join. send_to_all seals every frame first and then times only
 * the writes with the calling thread's CPU clock. The relay thread reads one controller socket
 * through epoll and seals and sends per line; its whole CPU clock is read through
 * pthread_getcpuclockid.
 */
#include "fanout/bare_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "event/panel_message.h"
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

// CLOCK_THREAD_CPUTIME_ID counts only the calling thread, so time spent by the acceptor or relay
// threads is left out.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One sealed text frame for the panel, as the gateway writes it.
bool seal_frame(secure::SecureSession& session, std::string_view type, std::string_view text, std::string& out) {
  // kMaxFrameHeader bytes are reserved at the front for the WebSocket header, which finish_frame
  // fills in after sealing, so the payload is never moved.
  out.assign(transport::kMaxFrameHeader, '\0');
  if (!session.seal_into(type, text, out)) return false;
  transport::finish_frame(out, 0, transport::kOpText);
  return true;
}

// A socket listening on a free loopback port (set in `port`); -1 on failure.
int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left 0 by a{}, so bind takes a free port chosen by the kernel and getsockname
  // reads it back. The backlog of 4096 lets many panels connect at once.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

BareServer::BareServer(std::shared_ptr<const secure::SecureServerCtx> ctx) : ctx_(std::move(ctx)) {
  // With a null ctx nothing listens and port_ stays 0.
  if (ctx_) listen_fd_ = listen_loopback(port_);
}

BareServer::~BareServer() {
  // The order matters: the acceptor is stopped first, the relay's accept is woken and its thread
  // joined, and only then are descriptors closed, so no thread uses a descriptor after it is
  // closed.
  stop_accepting();
  // Wakes a relay still waiting for its controller.
  if (relay_listen_fd_ >= 0) ::shutdown(relay_listen_fd_, SHUT_RDWR);
  if (relay_.joinable()) relay_.join();
  if (relay_listen_fd_ >= 0) ::close(relay_listen_fd_);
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
    // After stop_accepting shuts the socket down, accept4 fails with an error other than EINTR or
    // ECONNABORTED, so the loop returns before reaching `expected`.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A socket whose handshake fails is dropped and does not count toward `expected`.
    if (auto panel = open_panel(fd)) panels_.push_back(std::move(panel));
  }
}

std::unique_ptr<BareServer::Panel> BareServer::open_panel(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A client that stalls in its handshake cannot hold the others up for long.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // This io_context is only a home for the socket, since every call below is synchronous.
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
  // This branch covers a failed handshake, a failed seal or write, and a failed release; closing
  // through the socket closes the descriptor.
  if (!panel || panel->fd < 0) {
    ws.next_layer().close(ec);
    return nullptr;
  }
  return panel;
}

bool BareServer::send_to_all(std::string_view text) {
  // Every frame is sealed before any send, and a failed seal returns false before anything is
  // written.
  for (auto& p : panels_)
    if (!seal_frame(p->session, pelmora::event::kDeltaMessageType, text, p->frame)) return false;
  bool ok = true;
  const double start = thread_cpu_seconds();
  // write_all comes before `&& ok`, so a failure on one panel does not skip the writes to the
  // rest.
  for (auto& p : panels_) ok = write_all(p->fd, p->frame) && ok;
  send_cpu_ += thread_cpu_seconds() - start;
  return ok;
}

bool BareServer::seal_and_send(std::string_view text) {
  bool ok = true;
  for (auto& p : panels_)
    ok = seal_frame(p->session, pelmora::event::kDeltaMessageType, text, p->frame) && write_all(p->fd, p->frame) && ok;
  return ok;
}

uint16_t BareServer::start_relay(Sample sample, std::string marker) {
  uint16_t port = 0;
  // Only one relay may run; a second call, or a failure to listen, returns 0.
  if (relay_.joinable() || (relay_listen_fd_ = listen_loopback(port)) < 0) return 0;
  relay_ = std::thread([this, sample = std::move(sample), marker = std::move(marker)]() mutable {
    relay_loop(std::move(sample), std::move(marker));
  });
  // The clock id comes from the thread's handle and is flagged set before the port is returned.
  if (::pthread_getcpuclockid(relay_.native_handle(), &relay_clock_) == 0) relay_clock_set_ = true;
  return port;
}

double BareServer::relay_cpu_seconds() const {
  timespec t{};
  if (!relay_clock_set_ || ::clock_gettime(relay_clock_, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BareServer::relay_loop(Sample sample, std::string marker) {
  // The socket is non-blocking, so the drain loop below ends on EAGAIN instead of blocking.
  const int fd = ::accept4(relay_listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event want{};
  want.events = EPOLLIN;
  want.data.fd = fd;
  if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &want) != 0) {
    if (ep >= 0) ::close(ep);
    ::close(fd);
    return;
  }
  std::string pending, value;
  std::vector<char> buf(64 * 1024);
  for (bool open = true; open;) {
    epoll_event got{};
    const int n = ::epoll_wait(ep, &got, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Everything that came, until the socket is empty, as an event loop reads.
    for (;;) {
      const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r > 0) {
        pending.append(buf.data(), static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      // A zero read means the controller closed; any other error ends the relay as well. Lines
      // already received are still handled below before the loop exits.
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
      break;
    }
    size_t begin = 0;
    // begin moves past each complete line, and the erase below keeps only the unfinished tail in
    // pending for the next read.
    for (size_t lf; (lf = pending.find('\n', begin)) != std::string::npos; begin = lf + 1) {
      const std::string_view line(pending.data() + begin, lf - begin);
      const size_t at = line.find(marker);
      if (at == std::string_view::npos) continue;
      size_t end = at + marker.size();
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      // The value includes the marker itself: for marker "v=" and line "x v=123ms" it is "v=123".
      value.assign(line.substr(at, end - at));
      // A failed send ends the loop once the lines already buffered are handled.
      if (!seal_and_send(sample.with_value(value))) open = false;
    }
    pending.erase(0, begin);
  }
  ::close(ep);
  ::close(fd);
}

}  // namespace fanout

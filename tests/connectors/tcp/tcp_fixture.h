// A TCP connector serving on 127.0.0.1 (free port) over a small project,
// with the real core, and a blocking line client for the tests.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/json.h"
#include "connectors/tcp/connector.h"
#include "core/core.h"
#include "handset/layout_index.h"
#include "handset/loader.h"
#include "logging/log.h"
#include "testing/model.h"
#include "testing/panel_probe.h"

namespace pelmora::connectors::tcp::testing {

using json::Json;

// "H" is listed as "Home", "K" as "Kitchen"; "X" has a layout but no entry.
inline const char* kEntries = R"([{"id": "H", "name": "Home"}, {"id": "K", "name": "Kitchen"}])";
inline const char* kLayouts = R"({
  "H": {"handset": {"elements": [
    {"type": "page", "id": "p1", "name": "Main", "elements": [
      {"type": "label", "id": "l1", "name": "Lamp"},
      {"type": "label", "id": "l2", "name": "Lamp"},
      {"type": "button", "id": "t1", "name": "Toggle", "props": {"markAsToggle": true}},
      {"type": "frame", "id": "f1", "name": "Frame1", "frameProps": {}},
      {"type": "advancedbutton", "id": "ab1", "name": "Adv"}
    ]},
    {"type": "page", "id": "p2", "name": "Second"}
  ],
  "overlayPages": [{"id": "ov1", "name": "Popup", "elements": []}]}},
  "K": {"handset": {"elements": [
    {"type": "page", "id": "kp", "name": "KitchenPage", "elements": [{"type": "label", "id": "kl", "name": "Lamp"}]}
  ]}},
  "X": {"handset": {"elements": []}}
})";

inline std::shared_ptr<const handset::HandsetManager> make_model() {
  return pelmora::testing::model_from_texts(kEntries, kLayouts);
}

// The connector on a context of its own, run by one thread as in the
// gateway. Everything on the context (the core, the session store) is
// touched only through on_context(). Deltas are not batched: a command's
// messages are queued for the panels by the time it is answered.
class Server {
  // Outlives the context: the accept loop's frame may still hold its slot.
  boost::asio::cancellation_signal accept_cancel_;
  // Declared early so that it goes late: coroutines still suspended in it
  // hold the services and release them when it is destroyed.
  std::unique_ptr<boost::asio::io_context> ioc_holder_;
  boost::asio::io_context& ioc_;

 public:
  explicit Server(uint64_t ttl_sec = 120, uint64_t max_sessions = 4096,
                  std::shared_ptr<const handset::HandsetManager> model = make_model())
      : ioc_holder_(std::make_unique<boost::asio::io_context>()),
        ioc_(*ioc_holder_),
        core(std::make_shared<core::Core>(ioc_.get_executor(), *model, core::CoreOptions{.batch_window = {}})) {
    if (const char* lv = std::getenv("PELMORA_TEST_LOG")) logging::init(lv);
    TcpConnector connector{ttl_sec, "tcp-test", core, 0, max_sessions};
    auto bound = boost::asio::co_spawn(ioc_, TcpConnector::bind_listener("127.0.0.1", 0), boost::asio::use_future);
    thread_ = std::thread([this] { ioc_.run(); });
    auto acceptor = bound.get();
    if (!acceptor.ok()) throw std::runtime_error(acceptor.error().render());
    port = acceptor->local_endpoint().port();
    auto serve = TcpConnector::serve_with_listener(std::move(connector), std::move(acceptor).value(), sessions);
    boost::asio::co_spawn(ioc_, std::move(serve),
                          boost::asio::bind_cancellation_slot(accept_cancel_.slot(), boost::asio::detached));
  }
  // Ends the accept loop and lets the open connections finish (the clients
  // are gone by now): the context runs out of work once the last one has
  // closed, and everything they log is written.
  ~Server() {
    if (!thread_.joinable()) return;
    boost::asio::post(ioc_, [this] { accept_cancel_.emit(boost::asio::cancellation_type::terminal); });
    work_.reset();
    // Bounded: a connection that never ends fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ioc_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ioc_.stopped()) {
      ADD_FAILURE() << "a connection outlived its client";
      ioc_.stop();
    }
    thread_.join();
  }

  // Runs `f` on the context's thread and returns its result.
  template <class F>
  auto on_context(F f) {
    return boost::asio::post(ioc_, boost::asio::use_future(std::move(f))).get();
  }

  // How many sessions the connector's store holds now.
  size_t stored_sessions() {
    return on_context([this] { return sessions->size(); });
  }

  // A panel taps (testing::tap); returns the document the controllers get.
  Json tap(const std::string& handset, const std::string& object, const Json& value,
           const std::string& peer_ip = "10.1.2.3") {
    return on_context([&] {
      if (!tapper_) tapper_.emplace(*core);
      return pelmora::testing::tap(*core, *tapper_, peer_ip, handset, object, value);
    });
  }

  // Stops the context where it stands, as the gateway's shutdown does: the
  // destructor then destroys every coroutine still suspended in it.
  void stop_now() {
    ioc_.stop();
    thread_.join();
  }

  std::shared_ptr<core::Core> core;
  std::shared_ptr<SessionStore> sessions = std::make_shared<SessionStore>();
  uint16_t port = 0;

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::thread thread_;
  std::optional<pelmora::testing::PanelProbe> tapper_;
};

// A blocking client reading whole lines; every read gives up after 5 s.
class Client {
 public:
  explicit Client(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<size_t>(n);
    }
  }
  void send_line(const std::string& line) { send(line + "\n"); }
  void send_json(const Json& v) { send_line(v.dump()); }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  uint16_t local_port() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
  }

  // Waits, without reading, until the peer has closed or reset the
  // connection (the socket left the established state); false after `limit`.
  bool wait_peer_closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
      if (info.tcpi_state != TCP_ESTABLISHED) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The next line without its line feed; none at end of stream, on a reset
  // or after the time limit (timed_out() tells which).
  std::optional<std::string> read_line() {
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        timed_out_ = true;
        return std::nullopt;
      }
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  Json read_json() {
    auto line = read_line();
    if (!line) throw std::runtime_error(timed_out_ ? "read timed out" : "connection ended");
    return Json::parse(*line);
  }
  bool timed_out() const { return timed_out_; }
  // Ends the connection from this side and waits until the server has
  // closed it too: by then the server has released the session it held.
  void finish() {
    shutdown_write();
    while (read_line()) {
    }
  }
  // Says hello and returns the session token.
  std::string hello() {
    send_line(R"({"type":"hello"})");
    return read_json().at("session").get<std::string>();
  }

 private:
  int fd_ = -1;
  std::string buf_;
  bool timed_out_ = false;
};

// A request whose reply is known: {"zz":{}}.
inline const char* kSentinel = R"({"type":"get_states","handsets":["zz"]})";
inline const char* kSentinelReply = R"({"zz":{}})";

}  // namespace pelmora::connectors::tcp::testing

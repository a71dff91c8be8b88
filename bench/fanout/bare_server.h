// The floor under any server that writes each delivery with its own system
// call: a server of the benchmark's own that opens the same secure sessions
// as the gateway (same identity, device key and client hello), and then does
// nothing but hand each panel its delivery, sealed and framed beforehand,
// with one send(). The CPU its sending thread spends inside those send()
// calls is what the loopback path of the kernel alone costs for these very
// clients at this rate; sealing is done outside that count.
//
// Its relay is the floor under any server that reads a controller's lines
// and seals each delivery for its panel: it takes one controller
// connection, waits for it with epoll, reads until the socket is empty, and
// for every line seals the message carrying that line's value for every
// panel and sends each with one send(). All of the relay thread's CPU time
// counts: nothing of what a gateway does between the read and the sealed
// write (parsing, state, routing) is there.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fanout/record.h"
#include "ws/secure/server_ctx.h"
#include "ws/secure/session.h"

namespace fanout {

class BareServer {
 public:
  // Listens on a free loopback port; null ctx or no port: check port() != 0.
  explicit BareServer(std::shared_ptr<const pelmora::ws::secure::SecureServerCtx> ctx);
  ~BareServer();
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  uint16_t port() const { return port_; }

  // Accepts and opens sessions on a thread of its own until `expected`
  // panels have their pong (or accepting is stopped).
  void start(size_t expected);
  // Stops accepting and waits for that thread; the sessions opened so far
  // stay. Returns how many there are.
  size_t stop_accepting();

  // Seals `text` for every session (not counted), then sends each its frame
  // with one send() on its blocking socket, counting that CPU time. False
  // when a send failed.
  bool send_to_all(std::string_view text);
  // CPU seconds of the calling thread spent in send_to_all's send() calls.
  double send_cpu_seconds() const { return send_cpu_; }

  // After stop_accepting: listens for one controller on a free loopback
  // port (returned; 0 on failure) and relays its lines to every panel as
  // `sample` around the line's value (the text after `marker`, digits
  // first) until that controller closes.
  uint16_t start_relay(Sample sample, std::string marker);
  // CPU seconds of the relay thread so far; call while it runs.
  double relay_cpu_seconds() const;

 private:
  struct Panel {
    int fd = -1;
    pelmora::ws::secure::SecureSession session;
    std::string frame;
  };

  void accept_loop(size_t expected);
  void relay_loop(Sample sample, std::string marker);
  // Seals `text` for every session and sends each its frame.
  bool seal_and_send(std::string_view text);
  // The handshake of one accepted socket; the panel once it has its pong.
  std::unique_ptr<Panel> open_panel(int fd);

  std::shared_ptr<const pelmora::ws::secure::SecureServerCtx> ctx_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::unique_ptr<Panel>> panels_;
  double send_cpu_ = 0;
  int relay_listen_fd_ = -1;
  std::thread relay_;
  clockid_t relay_clock_{};
  std::atomic<bool> relay_clock_set_{false};
};

}  // namespace fanout

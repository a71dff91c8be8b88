// Helpers shared by tests that run real servers on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace pelmora::testing {

// A loopback port for a server that must be told its port (or for one
// where nothing listens), kept for this process: a socket bound to it with
// SO_REUSEADDR, never listening, stays open until the process ends. The
// kernel then hands the port to no one else (no bind to port 0, no
// outgoing connection), however long the server takes to start, while a
// server that binds with SO_REUSEADDR (ours and mosquitto do) still can.
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls `pred` every 10 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// While held, this process can open no new descriptor: the soft
// RLIMIT_NOFILE sits at the lowest free descriptor number, so accept, open
// and socket fail with EMFILE as when a flood has used them all. Sockets
// made before may still connect. release() (or the destructor) restores
// the limit.
class DescriptorCeiling {
 public:
  DescriptorCeiling() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int lowest_free = ::dup(0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    held_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~DescriptorCeiling() { release(); }
  DescriptorCeiling(const DescriptorCeiling&) = delete;
  DescriptorCeiling& operator=(const DescriptorCeiling&) = delete;

  bool held() const { return held_; }
  void release() {
    if (held_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    held_ = false;
  }

 private:
  rlimit saved_{};
  bool held_ = false;
};

// A TCP socket of this process connected to 127.0.0.1:port (or -1); the
// socket is made by the constructor, the connection by connect(), so it can
// reach a listener while no descriptor is left.
class PendingClient {
 public:
  explicit PendingClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {}
  ~PendingClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  PendingClient(const PendingClient&) = delete;
  PendingClient& operator=(const PendingClient&) = delete;

  bool connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  uint16_t port_;
};

}  // namespace pelmora::testing

// Test helpers: a real server on 127.0.0.1 (port 0) running a Router on a
// thread of its own, a small synchronous Beast client, and a temporary
// directory.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/server.h"

namespace pelmora::http::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Makes a fresh, uniquely named directory under the system temporary directory and deletes it with
// everything inside when the object goes away.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must sit in a writable
    // buffer. The resulting name is copied into path_ only after the call succeeds.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmora-http-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // This overload takes an error_code so that it never throws from the destructor; a directory
  // that cannot be fully removed is left behind without notice.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // The relative path may contain subfolders, such as "a/b/c.txt", because missing parents are
  // created first. The file is written in binary mode and replaces any existing content.
  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

// Serves a router until destroyed; the destructor closes the listener and
// waits until every connection has ended (clients must close theirs).
class TestServer {
 public:
  // The listener binds to port 0 so the OS picks a free port, which port_ then reads back. serve
  // is co_spawned before the thread starts, so ioc_.run() already has work and does not return at
  // once. The completion handler runs on the server thread and records either that serve threw or
  // the Status it returned.
  explicit TestServer(Router router, ServeOptions options = test_options())
      : router_(std::make_shared<const Router>(std::move(router))) {
    auto bound = bind_listener(ioc_.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!bound) throw std::runtime_error(bound.error().render());
    acceptor_.emplace(std::move(bound.value()));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ioc_, serve(*acceptor_, router_, options), [this](std::exception_ptr e, Status s) {
      aborted_ = e != nullptr;
      if (!e) result_ = std::move(s);
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The close is posted rather than done directly so the acceptor is only touched from the thread
  // running ioc_. join returns only once run() runs out of work, so a Client left open blocks this
  // destructor.
  ~TestServer() {
    asio::post(ioc_, [this] { acceptor_->close(); });
    thread_.join();
  }

  // The 10 s timeouts are far longer than any test should take, so they do not cut off slow test
  // clients. The 20 ms retry delay keeps accept retries quick.
  static ServeOptions test_options() {
    ServeOptions o;
    o.read_timeout = std::chrono::seconds(10);
    o.write_timeout = std::chrono::seconds(10);
    o.accept_retry_delay = std::chrono::milliseconds(20);
    return o;
  }

  uint16_t port() const { return port_; }

 private:
  // A concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context ioc_{1};
  std::shared_ptr<const Router> router_;
  // The acceptor is optional because it can only be emplaced after bind_listener succeeds in the
  // constructor body.
  std::optional<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  bool aborted_ = false;
  std::optional<Status> result_;
};

using ClientResponse = bhttp::response<bhttp::string_body>;

// A blocking client connection that sends targets exactly as given.
class Client {
 public:
  // The client has its own io_context and uses blocking calls only. A failed connect throws
  // instead of returning an error.
  explicit Client(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  // Requests use HTTP/1.1 with a fixed Host header. A caller's headers map can replace Host
  // because set overwrites the field. The payload is prepared only for a non-empty body or a POST,
  // so an empty POST still carries Content-Length: 0 while a bodyless GET sends no length header.
  ClientResponse send(bhttp::verb method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || method == bhttp::verb::post) {
      req.body() = body;
      req.prepare_payload();
    }
    bhttp::write(socket_, req);
    return read(method == bhttp::verb::head);
  }

  // buffer_ persists across calls, so bytes that arrive past one response stay available for the
  // next read. The body limit is raised to 64 MiB so large test responses parse. skip(true) is
  // needed for HEAD, where headers announce a length but no body follows.
  ClientResponse read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Reads whatever the server sends until it closes or `timeout_ms` passes
// without a byte.
inline std::string read_raw(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  // The loop ends on a poll timeout or error, on a peer close (recv returns 0), or on a recv
  // error. The timeout restarts after every chunk. For example, with 200 ms a server that sends
  // twice 100 ms apart and then closes yields both chunks.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The Client is destroyed on return, which closes its socket, so a one-shot fetch never keeps a
// TestServer from shutting down.
inline ClientResponse fetch(uint16_t port, bhttp::verb method, const std::string& target) {
  Client c(port);
  return c.send(method, target);
}

}  // namespace pelmora::http::testing

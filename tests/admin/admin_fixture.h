// Shared helpers of the admin tests: temporary directories, a real admin
// server on 127.0.0.1 (port 0) running on a thread of its own, and a small
// blocking HTTP client.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "admin/app_state.h"
#include "admin/server.h"
#include "http/server.h"
#include "testing/net.h"

namespace pelmora::admin::testing {

namespace fs = std::filesystem;

// The pelmora-admin binary the tests start.
inline const std::string kBinary = std::string(PELMORA_BINARY_DIR) + "/bin/pelmora-admin";

// Makes a fresh directory under the system temp path and removes it, with its contents, on
// destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-admin-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    // If mkdtemp fails, the path is left empty, and later file operations under it fail rather
    // than touching another directory.
    path_ = p ? fs::path(p) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    // Removal errors are ignored so the destructor never throws.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str(const std::string& rel = "") const { return rel.empty() ? path_.string() : (path_ / rel).string(); }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content, int mode = -1) {
  fs::create_directories(p.parent_path());
  // The temporary stream truncates any existing file, and it is flushed and closed at the end of
  // this statement, before the chmod below.
  std::ofstream(p, std::ios::binary) << content;
  // The mode is set after writing, so umask does not affect it; -1 leaves the mode the stream
  // created.
  if (mode >= 0) ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in a directory (for "nothing staged or backed up remains").
inline std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload makes a missing directory yield an empty list. The names are sorted so
  // tests can compare whole vectors.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n", 0755);
  return p.string();
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends one blocking HTTP/1.1 request on a fresh io_context and connection, and reads one full
// reply.
inline Reply http_request(uint16_t port, boost::beast::http::verb method, const std::string& target,
                          const std::string& body = "", std::map<std::string, std::string> headers = {}) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  // Caller headers are set after Host, so a "host" entry replaces the default one.
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // prepare_payload sets Content-Length, so an empty POST or PUT still carries "Content-Length:
  // 0".
  if (!body.empty() || method == bhttp::verb::post || method == bhttp::verb::put) req.prepare_payload();
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1ull << 31);
  // A HEAD reply may announce a length without sending a body; skip stops the parser waiting for
  // one.
  if (method == bhttp::verb::head) parser.skip(true);
  bhttp::read(sock, buf, parser);
  Reply r;
  auto& res = parser.get();
  r.status = res.result_int();
  // Names are lower-cased for lookup through Reply::header, and a repeated field keeps its last
  // value.
  for (auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

inline std::map<std::string, std::string> bearer(const std::string& token) {
  return {{"authorization", "Bearer " + token}};
}
inline std::map<std::string, std::string> json_headers(std::map<std::string, std::string> extra = {}) {
  // The JSON content type overrides any content-type passed in extra.
  extra["content-type"] = "application/json";
  return extra;
}

// One part of a multipart form.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

inline const std::string kBoundary = "pelmora-test-boundary-7d2f";

// Builds each part as a boundary line, a Content-Disposition header with an optional filename, a
// blank line and the data, then adds the closing boundary. The data must not contain the boundary.
inline std::string multipart(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

inline std::map<std::string, std::string> multipart_headers() {
  return {{"content-type", "multipart/form-data; boundary=" + kBoundary}};
}

// A running admin server around a given configuration, on one thread of
// its own as in pelmora-admin.
class ServerHarness {
 public:
  // The listener is bound to port 0 before the server runs, so port() holds the real port as soon
  // as the constructor returns.
  explicit ServerHarness(AdminConfig cfg, AdminServerOptions options = {}) {
    auto pools = std::make_shared<BlockingPools>(2, 2);
    AppState state = make_app_state(std::move(cfg), std::move(pools), io_.get_executor());
    server_ = std::make_shared<AdminServer>(std::move(state), options);
    auto acceptor = http::bind_listener(io_.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!acceptor.ok()) throw std::runtime_error(acceptor.error().render());
    port_ = acceptor->local_endpoint().port();
    boost::asio::ip::tcp::acceptor listener = std::move(acceptor).value();
    // The completion sets done_ whether run ended normally or with an exception.
    boost::asio::co_spawn(io_, server_->run(std::move(listener)), [this](std::exception_ptr, Status) { done_ = true; });
    thread_ = std::thread([this] { io_.run(); });
  }
  // Shutdown and drain come first, then the context is stopped so io_.run() returns and the thread
  // can be joined.
  ~ServerHarness() {
    stop();
    io_.stop();
    thread_.join();
  }
  // Shuts down and waits for the drain to end.
  void stop() {
    // Shutdown is posted so it runs on the server's own thread, not the test thread.
    boost::asio::post(io_, [server = server_] { server->shutdown(); });
    pelmora::testing::wait_until([this] { return done_.load(); }, std::chrono::seconds(5));
  }
  bool stopped() const { return done_; }
  uint16_t port() const { return port_; }

  Reply get(const std::string& target, std::map<std::string, std::string> headers = {}) {
    return http_request(port_, boost::beast::http::verb::get, target, "", std::move(headers));
  }
  Reply send(boost::beast::http::verb method, const std::string& target, const std::string& body,
             std::map<std::string, std::string> headers = {}) {
    return http_request(port_, method, target, body, std::move(headers));
  }

 private:
  // The concurrency hint of 1 matches the single thread that runs the context.
  boost::asio::io_context io_{1};
  std::shared_ptr<AdminServer> server_;
  uint16_t port_ = 0;
  // It is atomic because the io thread writes it and the test thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace pelmora::admin::testing

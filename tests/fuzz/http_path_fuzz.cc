// The path handling of the static and image routes: the input is a request
// target. Percent-decoding inverts percent-encoding; a safe relative path
// has no "..", empty or "." segment, backslash or NUL and never starts with
// "/"; a file the lookup or the routes serve lies below the served root and
// never is the file that sits beside it, reached through links or "..".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/app.h"
#include "fuzz/fuzz_support.h"
#include "http/path.h"
#include "http/router.h"
#include "http/routes.h"
#include "http/static_files.h"

namespace http = pelmora::http;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The content of the file placed beside the served root; no route or lookup may ever return it.
constexpr std::string_view kSecret = "NOT-TO-BE-SERVED";

// The dir member is the scratch directory, removed recursively in the destructor. The root member
// is the canonical path of "www", against which resolved paths are compared.
struct Site {
  fs::path dir;  // holds the secret and the served root
  std::string root;
  std::optional<http::Router> router;
  ~Site() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
Site* g_site = nullptr;

void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// Traps around the served root: leak.txt, up and images/leak.png are links leading out to the
// secret or to the parent directory. inner links to sub and stays inside the root. pipe is a FIFO
// rather than a regular file, and "a b%.txt" needs percent-encoding to be reached.
void make_site(Site& s) {
  std::string tmpl = (fs::temp_directory_path() / "pelmora-fuzz-http-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) pelmora::fuzz::check_failed("a scratch directory", __FILE__, __LINE__);
  s.dir = tmpl;
  fs::path root = s.dir / "www";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "images");
  write(s.dir / "secret.txt", kSecret);
  write(root / "index.html", "<p>index</p>");
  write(root / "app.js", "let a = 1;");
  write(root / "sub" / "index.html", "<p>sub</p>");
  write(root / "sub" / "a b%.txt", "odd name");
  write(root / "images" / "pic.png", "png");
  fs::create_symlink("../secret.txt", root / "leak.txt");
  fs::create_symlink("..", root / "up");
  fs::create_symlink("../../secret.txt", root / "images" / "leak.png");
  fs::create_symlink("sub", root / "inner");
  ::mkfifo((root / "pipe").c_str(), 0600);
  s.root = fs::canonical(root).string();
}

// The "/" suffix rejects the root itself and siblings. With root "/t/www", the path "/t/wwwx/a"
// fails, while "/t/www/a" passes.
bool below_root(const std::string& path) { return path.size() > g_site->root.size() && path.starts_with(g_site->root + "/"); }

// pread reads from offset 0 without moving the file position; a failed read gives an empty string.
std::string content(const http::FileSource& f) {
  std::string out(f.size(), '\0');
  ssize_t n = ::pread(f.fd(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Every byte, even an unreserved one, becomes uppercase %XX, so "a/" becomes "%61%2F". Decoding
// must then give back the exact input, including NUL and "%" bytes.
std::string percent_encode_all(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void check_safe_path(const std::string& rel) {
  FUZZ_CHECK(pelmora::fuzz::is_clean_relative_path(rel));
  FUZZ_CHECK(rel.find('\\') == std::string::npos && rel.find('\0') == std::string::npos);
}

void check_route(std::string_view target) {
  http::TargetParts parts = http::split_target(target);
  FUZZ_CHECK(parts.path.size() + parts.query.size() <= target.size());
  http::Router::Match match = g_site->router->match(http::Verb::get, parts.path);
  // Only targets that reach a handler or the fallback are run; any other match kind is skipped.
  if (match.kind != http::Router::Match::Kind::kHandler && match.kind != http::Router::Match::Kind::kFallback) return;
  http::Request request{http::Verb::get, std::string(target), 11};
  asio::ip::tcp::endpoint peer;
  std::string peer_ip = "192.0.2.7";
  http::RequestContext ctx{request, parts.path, parts.query, match.params, peer, peer_ip};
  std::optional<http::Response> response;
  asio::io_context io;
  // The handler coroutine runs to completion on its own io_context. It must finish without an
  // exception and hand back a response.
  asio::co_spawn(io, (*match.handler)(ctx), [&](std::exception_ptr e, http::Response r) {
    FUZZ_CHECK(!e);
    response = std::move(r);
  });
  io.run();
  FUZZ_CHECK(response.has_value());
  // Both a file body and a text body are checked against the secret.
  if (response->body().file) FUZZ_CHECK(content(*response->body().file) != kSecret);
  FUZZ_CHECK(response->body().text.find(kSecret) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Site site;
  make_site(site);
  pelmora::config::AppConfig cfg = pelmora::config::AppConfig::defaults();
  cfg.static_dir = site.root;
  // The router is built once, from default settings whose static directory is the canonical root.
  site.router.emplace(http::build_router(cfg));
  g_site = &site;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target = pelmora::fuzz::as_text(data, size);

  auto decoded = http::percent_decode(target);
  // Each %XX shrinks to one byte, so a successful decode is never longer than its input.
  if (decoded) FUZZ_CHECK(decoded->size() <= target.size());
  auto round = http::percent_decode(percent_encode_all(target));
  FUZZ_CHECK(round && *round == target);

  http::TargetParts parts = http::split_target(target);
  // Only paths that safe_relative_path accepts are looked up. A found file must resolve below the
  // root and must not hold the secret.
  if (auto rel = http::safe_relative_path(parts.path)) {
    check_safe_path(*rel);
    http::StaticLookup found = http::lookup_static(g_site->root, *rel);
    if (found.kind == http::StaticLookup::Kind::kFound) {
      FUZZ_CHECK(below_root(found.resolved_path));
      FUZZ_CHECK(content(*found.file) != kSecret);
    }
  }
  check_route(target);
  return 0;
}

/*
 * Tests for the routes that build_router sets up. Project writes a throwaway tree: static/ for the
 * served files and outside/ for files that must stay hidden, with symlinks leading both out of
 * static/ and back into it. Each test builds a router from Project's config and runs it in a
 * TestServer. It sends requests through Client or fetch and checks the status, body, Content-Type
 * and Allow headers. The main table runs every case in order on one kept-alive connection, so a
 * response with a wrong length would also upset the cases after it.
 */
#include "http/routes.h"

#include <sys/stat.h>

#include <optional>

#include "test_support.h"

namespace pelmora::http {
namespace {

using namespace testing;
using bhttp::verb;

// Body of the index page: the front end routes and the 404 fallback both answer with it, so tests
// compare against it to see which page came back.
constexpr const char* kIndex = "<html>front end</html>";
// Every response in the table is checked not to contain this text, so an escape from static/ is
// caught even when the status code happens to match.
constexpr const char* kSecret = "outside secret";

// static/ holds the front end and its images; outside/ must never be served.
struct Project {
  // Owns the temporary tree; every path below is written relative to it.
  TempDir dir;
  // Expected body of /big.bin, compared whole, so a response cut short or padded fails the
  // equality.
  std::string big;

  Project() {
    dir.write("static/index.html", kIndex);
    dir.write("static/app.js", "console.log(1);");
    dir.write("static/Style.CSS", "body{}");
    dir.write("static/sub/index.html", "sub index");
    dir.write("static/sub/page.txt", "page");
    dir.write("static/images/lamp.png", "PNG lamp");
    dir.write("static/images/a..b.png", "dots");
    dir.write("outside/secret.txt", kSecret);
    // 200 * 1024 + 17 = 204817 bytes of repeating a..z.
    big.resize(200 * 1024 + 17);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    dir.write("static/big.bin", big);
    // Two links point at the outside file and one at the outside directory; the table expects 404
    // for all of them, so a link that leaves static/ is not followed.
    std::filesystem::create_symlink(dir.path() / "outside/secret.txt", dir.path() / "static/leak.txt");
    std::filesystem::create_symlink(dir.path() / "outside", dir.path() / "static/linkdir");
    std::filesystem::create_symlink(dir.path() / "outside/secret.txt", dir.path() / "static/images/out.png");
    // Relative link that stays inside static/; the table expects /inlink.js to serve app.js, so
    // only links leaving the directory are refused.
    std::filesystem::create_symlink("app.js", dir.path() / "static/inlink.js");
  }

  config::AppConfig config() const {
    config::AppConfig cfg;
    // Only static_dir is set, so /images/ is served from static/images; the assets test overrides
    // this.
    cfg.static_dir = dir.str() + "/static";
    return cfg;
  }
};

TEST(HttpRoutesTest, AnswersEveryRouteOverARealListener) {
  Project project;
  TestServer server(build_router(project.config()));

  struct Case {
    verb method;
    std::string target;
    unsigned status;
    std::optional<std::string> body;  // nullopt: not checked
    std::string content_type = "";    // "" : not checked
    // Expected Allow header for 405 answers; "" means not checked.
    std::string allow = "";
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  // Grouped by route: health, images (only the last path segment is looked up), front end prefix,
  // static files with the index page as 404 body, and escape attempts.
  const Case cases[] = {
      {verb::get, "/healthz", 200, "ok", plain},
      {verb::get, "/healthz?probe=1", 200, "ok", plain},
      {verb::post, "/healthz", 405, "", "", "GET, HEAD"},
      // Images: only the last segment counts.
      {verb::get, "/images/lamp.png", 200, "PNG lamp", "image/png"},
      {verb::get, "/images/lib7/icons/lamp.png", 200, "PNG lamp", "image/png"},
      {verb::get, "/images/lamp.png/", 200, "PNG lamp"},
      {verb::get, "/images/lamp.png?v=3", 200, "PNG lamp"},
      {verb::get, "/images//", 404, ""},
      {verb::get, "/images/", 404, ""},
      {verb::get, "/images/a..b.png", 404, ""},
      {verb::get, "/images/%2E%2E", 404, ""},
      {verb::get, "/images/..%2f..%2foutside%2fsecret.txt", 404, ""},
      {verb::get, "/images/lamp.png%00", 404, ""},
      {verb::get, "/images/x%5clamp.png", 404, ""},
      {verb::get, "/images/out.png", 404, ""},
      {verb::get, "/images/missing.png", 404, ""},
      {verb::get, "/images/%ff.png", 400, ""},
      {verb::delete_, "/images/lamp.png", 405, "", "", "GET, HEAD"},
      // The single-page front end, whatever follows the prefix.
      {verb::get, "/interfaces/any/deep/path", 200, kIndex, html},
      {verb::get, "/interfaces/", 200, kIndex, html},
      {verb::get, "/interfaceses/x?y=z", 200, kIndex, html},
      {verb::put, "/interfaces/x", 405, "", "", "GET, HEAD"},
      // Static files and the index page as 404 fallback.
      {verb::get, "/app.js", 200, "console.log(1);", "text/javascript; charset=utf-8"},
      {verb::get, "/app.js?cache=busting", 200, "console.log(1);"},
      {verb::get, "/Style.CSS", 200, "body{}", "text/css; charset=utf-8"},
      {verb::get, "/inlink.js", 200, "console.log(1);"},
      {verb::get, "/", 200, kIndex, html},
      {verb::get, "/sub/", 200, "sub index", html},
      {verb::get, "/sub/page.txt", 200, "page", plain},
      {verb::get, "/sub/./page.txt", 200, "page"},
      {verb::get, "/sub%2Fpage.txt", 200, "page"},
      {verb::get, "/big.bin", 200, project.big, "application/octet-stream"},
      {verb::get, "/missing.html", 404, kIndex, html},
      {verb::get, "/interfaces", 404, kIndex, html},
      {verb::post, "/app.js", 405, "", "", "GET, HEAD"},
      // Ways out of the static directory all end at the 404 index page.
      {verb::get, "/../outside/secret.txt", 404, kIndex},
      {verb::get, "/sub/../../outside/secret.txt", 404, kIndex},
      {verb::get, "/%2e%2e/outside/secret.txt", 404, kIndex},
      {verb::get, "/sub/..%2f..%2foutside%2fsecret.txt", 404, kIndex},
      {verb::get, "/..%5coutside%5csecret.txt", 404, kIndex},
      {verb::get, "/sub\\..\\..\\outside\\secret.txt", 404, kIndex},
      {verb::get, "/app.js%00.png", 404, kIndex},
      {verb::get, "/%zz", 404, kIndex},
      {verb::get, "/leak.txt", 404, kIndex},
      {verb::get, "/linkdir/secret.txt", 404, kIndex},
  };
  Client keep_alive(server.port());  // every case on one connection
  for (const Case& c : cases) {
    // Names the method and target in any failure message, since all cases share one loop.
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
    ClientResponse res = keep_alive.send(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.body) {
      EXPECT_EQ(res.body(), *c.body);
    }
    // Applied to every case, whatever its expected status.
    EXPECT_EQ(res.body().find(kSecret), std::string::npos);
    if (!c.content_type.empty()) {
      EXPECT_EQ(res[bhttp::field::content_type], c.content_type);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(res[bhttp::field::allow], c.allow);
    }
  }
}

TEST(HttpRoutesTest, HeadAnswersLikeGetWithoutBody) {
  Project project;
  TestServer server(build_router(project.config()));
  Client client(server.port());
  // /nothing takes the 404 fallback path, so HEAD is checked on an error page as well as on the
  // file, image and front end routes.
  for (const std::string target : {"/healthz", "/big.bin", "/interfaces/x", "/images/lamp.png", "/nothing"}) {
    SCOPED_TRACE(target);
    ClientResponse get = client.send(verb::get, target);
    ClientResponse head = client.send(verb::head, target);
    EXPECT_EQ(head.result_int(), get.result_int());
    // HEAD must announce the length GET actually sends, e.g. 204817 for /big.bin, while sending no
    // body.
    EXPECT_EQ(head[bhttp::field::content_length], std::to_string(get.body().size()));
    EXPECT_EQ(head[bhttp::field::content_type], get[bhttp::field::content_type]);
    EXPECT_TRUE(head.body().empty());
  }
  // The connection is still in step after the bodiless answers.
  EXPECT_EQ(client.send(verb::get, "/healthz").body(), "ok");
}

TEST(HttpRoutesTest, ImagesComeFromTheAssetsDirectoryWhenSet) {
  Project project;
  // Same last segment as static/images/lamp.png but different content, so the body shows which
  // directory answered.
  project.dir.write("assets/images/lamp.png", "assets lamp");
  config::AppConfig cfg = project.config();
  cfg.assets_dir = project.dir.str() + "/assets";
  TestServer server(build_router(cfg));
  // The middle segment lib is dropped; only lamp.png is looked up under assets/images.
  EXPECT_EQ(fetch(server.port(), verb::get, "/images/lib/lamp.png").body(), "assets lamp");
  // Setting assets_dir does not move the other static files.
  EXPECT_EQ(fetch(server.port(), verb::get, "/app.js").body(), "console.log(1);");
}

// The front end routes keep the index page read when the router was built, while the 404 fallback
// reads the file again on each request.
TEST(HttpRoutesTest, IndexPageIsFixedAtStartForTheFrontEndRoutesOnly) {
  Project project;
  TestServer server(build_router(project.config()));
  // Written after the server has started, so only a fresh read sees "changed".
  project.dir.write("static/index.html", "changed");
  EXPECT_EQ(fetch(server.port(), verb::get, "/interfaces/a").body(), kIndex);
  ClientResponse fallback = fetch(server.port(), verb::get, "/no/such/file");
  EXPECT_EQ(fallback.result_int(), 404u);
  EXPECT_EQ(fallback.body(), "changed");
}

// With the configured static directory missing, only /healthz answers 200; every other route
// answers 404 with an empty body.
TEST(HttpRoutesTest, WithoutStaticDirectoryOnlyHealthAnswers200) {
  TempDir dir;
  config::AppConfig cfg;
  cfg.static_dir = dir.str() + "/absent";
  TestServer server(build_router(cfg));
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {{"/healthz", 200, "ok"}, {"/interfaces/x", 404, ""}, {"/", 404, ""}, {"/images/a.png", 404, ""}};
  for (const auto& c : cases) {
    ClientResponse res = fetch(server.port(), verb::get, c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
  }
}

TEST(HttpRoutesTest, UnreadableFileIsAnInternalError) {
  // chmod 0 does not stop root from reading, so the 500 case could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Project project;
  project.dir.write("static/locked.txt", "x");
  ::chmod((project.dir.path() / "static/locked.txt").c_str(), 0);
  // The router is built after the chmod, so the file exists but cannot be opened.
  TestServer server(build_router(project.config()));
  ClientResponse res = fetch(server.port(), verb::get, "/locked.txt");
  EXPECT_EQ(res.result_int(), 500u);
  // The 500 answer carries no body, not even the index page.
  EXPECT_TRUE(res.body().empty());
}

}  // namespace
}  // namespace pelmora::http

/*
 * Builds the gateway's router: a health check, images found by their last path segment under the
 * assets directory, the cached single-page index for two prefixes, and a fallback serving the
 * static directory. Every handler captures one shared read-only HttpState, so the state lives as
 * long as the router. The index is read once here for the prefix routes; the fallback opens it
 * again per request.
 */
#include "http/routes.h"

#include <string_view>
#include <utility>

#include "common/file.h"
#include "http/path.h"
#include "http/static_files.h"

namespace pelmora::http {

namespace {

namespace bhttp = boost::beast::http;

// Found files are served, an unreadable one answers 500, and kNotFound or any unlisted kind
// answers 404.
Response answer_lookup(const StaticLookup& found) {
  switch (found.kind) {
    case StaticLookup::Kind::kFound: return file_response(found);
    case StaticLookup::Kind::kUnreadable: return make_empty(HttpStatus::internal_server_error);
    case StaticLookup::Kind::kNotFound: break;
  }
  return make_empty(HttpStatus::not_found);
}

// Only the last segment names the image; leading segments (library ids)
// are ignored.
Response image_ignore_libid(const HttpState& state, const RequestContext& ctx) {
  const std::string* rest = ctx.param("path");
  std::string_view name = rest ? std::string_view(*rest) : std::string_view();
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Keeps only the last segment: "lib7/cover.png/" loses its trailing slash and then becomes
  // "cover.png".
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // An empty name, ".", anything containing "..", a backslash or a NUL byte answers 404, so only a
  // plain file name reaches the lookup.
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return make_empty(HttpStatus::not_found);
  }
  std::string root = config::effective_assets_dir(state.config) + "/images";
  return answer_lookup(lookup_static(root, std::string(name), false));
}

Response spa_index(const HttpState& state) {
  // A failed read at start gives an empty 404 here, not the static fallback.
  if (!state.index_html) return make_response(HttpStatus::not_found, "text/plain; charset=utf-8", "");
  return make_response(HttpStatus::ok, "text/html; charset=utf-8", *state.index_html);
}

Response static_fallback(const HttpState& state, const RequestContext& ctx) {
  Verb method = ctx.request.method();
  // So a POST to an unmatched path gets 405 rather than a file or 404.
  if (method != Verb::get && method != Verb::head) return make_method_not_allowed("GET, HEAD");
  const std::string& root = state.config.static_dir;
  // A path that safe_relative_path rejects skips the file lookup and goes to the index page.
  if (std::optional<std::string> relative = safe_relative_path(ctx.path)) {
    StaticLookup found = lookup_static(root, *relative);
    if (found.kind != StaticLookup::Kind::kNotFound) return answer_lookup(found);
  }
  // No file: the front end's index page, read now, as a 404.
  Result<std::shared_ptr<const FileSource>> index = FileSource::open(root + "/index.html");
  if (!index) return make_empty(HttpStatus::not_found);
  // The version is provisional: the session sets it from the request before writing.
  Response res{HttpStatus::not_found, 11};
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.body().file = std::move(index.value());
  return res;
}

}  // namespace

Router build_router(config::AppConfig cfg) {
  auto state = std::make_shared<HttpState>();
  // A failed read leaves index_html null, and the prefix routes then answer 404.
  auto index = file::read_all(cfg.static_dir + "/index.html", file::kProjectLimit);
  if (index) state->index_html = std::make_shared<const std::string>(std::move(index).value());
  state->config = std::move(cfg);
  std::shared_ptr<const HttpState> shared = state;

  Router router;
  // Fixed patterns on an empty router: these cannot conflict.
  (void)router.add(Verb::get, "/healthz", [](const RequestContext&) {
    return make_response(HttpStatus::ok, "text/plain; charset=utf-8", "ok");
  });
  (void)router.add(Verb::get, "/images/*path",
                   [shared](const RequestContext& ctx) { return image_ignore_libid(*shared, ctx); });
  for (const char* prefix : {"/interfaces/*path", "/interfaceses/*path"}) {
    (void)router.add(Verb::get, prefix, [shared](const RequestContext&) { return spa_index(*shared); });
  }
  router.set_fallback([shared](const RequestContext& ctx) { return static_fallback(*shared, ctx); });
  return router;
}

}  // namespace pelmora::http

#include "admin/static_site.h"

#include <sys/stat.h>

#include <boost/beast/http/field.hpp>

#include "common/file_info.h"
#include "http/path.h"
#include "http/static_files.h"

namespace pelmora::admin {

namespace {

// The front end loads nothing from elsewhere and runs no inline code, so
// the browser may refuse anything else; and it must not guess types.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

http::Response lookup_answer(const std::string& root, std::string_view path, std::string_view query) {
  auto rel = http::safe_relative_path(path);
  if (!rel) return http::make_empty(http::HttpStatus::not_found);
  if (!path.ends_with('/')) {
    std::string full = rel->empty() ? root : root + "/" + *rel;
    Result<file::FileInfo> st = file::stat_info(full);
    if (st && S_ISDIR(st->mode)) {
      // Only a directory that lookup would serve gets the redirect.
      auto found = http::lookup_static(root, *rel, true);
      if (found.kind == http::StaticLookup::Kind::kFound) {
        http::Response res = http::make_empty(http::HttpStatus::temporary_redirect);
        // Never "//host/": a path that starts with more than one slash
        // would send the browser to another host.
        const size_t first = path.find_first_not_of('/');
        std::string location = "/";
        if (first != std::string_view::npos) location.append(path.substr(first)).push_back('/');
        if (!query.empty()) {
          location.push_back('?');
          location.append(query);
        }
        res.set(boost::beast::http::field::location, location);
        return res;
      }
      return http::make_empty(http::HttpStatus::not_found);
    }
  }
  auto found = http::lookup_static(root, *rel, true);
  switch (found.kind) {
    case http::StaticLookup::Kind::kFound:
      return http::file_response(found);
    case http::StaticLookup::Kind::kUnreadable:
      return http::make_empty(http::HttpStatus::internal_server_error);
    case http::StaticLookup::Kind::kNotFound:
      break;
  }
  return http::make_empty(http::HttpStatus::not_found);
}

}  // namespace

http::Response serve_static(const std::string& root, std::string_view path, std::string_view query) {
  http::Response res = lookup_answer(root, path, query);
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace pelmora::admin

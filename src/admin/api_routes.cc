#include "admin/api_routes.h"

namespace pelmora::admin {

namespace {

using Verb = boost::beast::http::verb;

struct Route {
  std::string_view path;
  Verb verb;
  RouteId id;
  bool is_protected;
};

constexpr Route kRoutes[] = {
    {"/api/admin/health", Verb::get, RouteId::kHealth, false},
    {"/api/admin/auth/status", Verb::get, RouteId::kAuthStatus, false},
    {"/api/admin/auth/login", Verb::post, RouteId::kLogin, false},
    {"/api/admin/auth/logout", Verb::post, RouteId::kLogout, true},
    {"/api/admin/info", Verb::get, RouteId::kInfo, true},
    {"/api/admin/admin-config", Verb::get, RouteId::kGetAdminConfig, true},
    {"/api/admin/admin-config", Verb::put, RouteId::kPutAdminConfig, true},
    {"/api/admin/project", Verb::get, RouteId::kDownloadProject, true},
    {"/api/admin/project", Verb::post, RouteId::kUploadProject, true},
    {"/api/admin/config", Verb::get, RouteId::kGetConfig, true},
    {"/api/admin/config", Verb::put, RouteId::kPutConfig, true},
    {"/api/admin/restart", Verb::post, RouteId::kRestart, true},
};

}  // namespace

RouteLookup find_api_route(Verb method, std::string_view path) {
  RouteLookup out;
  Verb effective = method == Verb::head ? Verb::get : method;
  bool path_known = false;
  for (const Route& r : kRoutes) {
    if (r.path != path) continue;
    path_known = true;
    out.is_protected = r.is_protected;
    if (r.verb == effective) {
      out.kind = RouteLookup::Kind::kRoute;
      out.id = r.id;
      return out;
    }
    if (!out.allow.empty()) out.allow += ",";
    out.allow += std::string(boost::beast::http::to_string(r.verb));
    if (r.verb == Verb::get) out.allow += ",HEAD";
  }
  out.kind = path_known ? RouteLookup::Kind::kMethodNotAllowed : RouteLookup::Kind::kNoRoute;
  return out;
}

}  // namespace pelmora::admin

// The route table of the admin API below "/api": which paths exist, which
// methods they take, and which sit behind the bearer check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <ostream>

#include <boost/beast/http/verb.hpp>

namespace pelmora::admin {

enum class RouteId {
  kHealth,
  kAuthStatus,
  kLogin,
  kLogout,
  kInfo,
  kGetAdminConfig,
  kPutAdminConfig,
  kDownloadProject,
  kUploadProject,
  kGetConfig,
  kPutConfig,
  kRestart,
};

struct RouteLookup {
  enum class Kind { kRoute, kMethodNotAllowed, kNoRoute };
  Kind kind = Kind::kNoRoute;
  RouteId id = RouteId::kHealth;
  bool is_protected = false;
  std::string allow;  // for kMethodNotAllowed
};

// HEAD is answered like GET.
RouteLookup find_api_route(boost::beast::http::verb method, std::string_view path);

}  // namespace pelmora::admin

// The plain HTTP surface of the gateway: health check, project images, the
// single-page front end under "/interfaces/" (and "/interfaceses/"), and the
// static front-end directory as the fallback for every other path.
#pragma once

#include <memory>
#include <string>

#include "config/app.h"
#include "http/router.h"

namespace pelmora::http {

// Shared read-only by the routes of build_router.
struct HttpState {
  config::AppConfig config;
  // "<static_dir>/index.html" as read once at start; null when that failed.
  std::shared_ptr<const std::string> index_html;
};

// The routes with their state bound. Cannot fail: a missing index page only
// makes "/interfaces/..." answer 404.
Router build_router(config::AppConfig cfg);

}  // namespace pelmora::http

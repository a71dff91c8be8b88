// The admin HTTP surface as a router of the shared HTTP server: the API
// routes below "/api", each reading its own body within its group's limit,
// the protected ones behind the bearer check (run before any body byte is
// read and before a 405), and the settings front end for every other path.
#pragma once

#include "admin/server.h"
#include "admin/state/state.h"
#include "http/router.h"

namespace pelmora::admin {

http::Router build_admin_router(AppState state, AdminServerOptions options);

}  // namespace pelmora::admin

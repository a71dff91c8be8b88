// The admin HTTP surface as a router of the shared HTTP server: one
// streamed fallback takes every request once its head is read, looks it up
// in the API route table, runs the bearer check before any body byte is
// read, applies the per-group body limits, reads JSON and multipart bodies,
// and serves the settings front end for every other path.
#pragma once

#include "admin/server.h"
#include "admin/state/state.h"
#include "http/router.h"

namespace pelmora::admin {

http::Router build_admin_router(AppState state, AdminServerOptions options);

}  // namespace pelmora::admin

// The admin HTTP surface as a router of the shared HTTP server, with its
// limits and time limits: the API routes below "/api", each reading its own
// body within its group's limit, the protected ones behind the bearer check
// (run before any body byte is read and before a 405), and the settings
// front end for every other path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "admin/app_state.h"
#include "http/router.h"

namespace pelmora::admin {

struct AdminServerOptions {
  std::size_t header_limit = 16 * 1024;
  std::uint64_t public_body_limit = 2'097'152;
  std::uint64_t protected_body_limit = 534'773'760;
  std::uint64_t upload_part_limit = 524'288'000;
  // Waiting for the head of the next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Each read of a body and each write of an answer.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Time limit of every restart command.
  std::chrono::milliseconds restart_timeout{std::chrono::seconds(30)};
};

http::Router build_admin_router(AppState state, AdminServerOptions options);

}  // namespace pelmora::admin

// The project routes: upload (multipart stream into a staged archive,
// extraction beside the project directory, directory swap, restart, then
// commit and notice or rollback) and download (the project directory
// packed into a temporary ZIP and streamed as "project.mivo").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin/app_error.h"
#include "admin/body_reader.h"
#include "admin/client_presence.h"
#include "admin/app_state.h"

namespace pelmora::admin {

struct UploadOptions {
  std::uint64_t part_limit = 524'288'000;
  std::chrono::milliseconds restart_limit{std::chrono::seconds(30)};
};

// On the lower-cased file name.
bool allowed_project_extension(std::string_view lower_name);

// Coroutines: pass named values; `body` and `client` must outlive the call.
// `boundary` is the multipart boundary the body reader already checked.
// The swap, restart and commit or rollback run under the replacement lock.
boost::asio::awaitable<RouteResult> upload_project(AppState state, BodyReader& body, std::string boundary,
                                                   UploadOptions options, const ClientPresence& client);
boost::asio::awaitable<RouteResult> download_project(AppState state);

}  // namespace pelmora::admin

// The settings front end's static files: GET and HEAD below the static
// directory, "index.html" for a directory path ending in "/", a redirect
// to that form for the same path without it, and an empty 404 otherwise.
// Every answer carries the front end's Content-Security-Policy and
// "X-Content-Type-Options: nosniff".
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"

namespace pelmora::admin {

// `path` is the request path (still percent-encoded), `query` the text
// after "?" (kept on a redirect).
http::Response serve_static(const std::string& root, std::string_view path, std::string_view query);

}  // namespace pelmora::admin

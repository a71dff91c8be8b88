// AppError: the failure of an admin route, an error chain with the HTTP
// status of its answer. Rendering logs it ("admin error") and answers with
// the outermost message, or a generic text for server errors.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/error.h"
#include "http/router.h"

namespace pelmora::admin {

struct AppError {
  Error error;
  uint16_t status = 500;

  static AppError bad_request(std::string message) { return {Error(std::move(message)), 400}; }
  static AppError payload_too_large(std::string message) { return {Error(std::move(message)), 413}; }
  static AppError conflict(std::string message) { return {Error(std::move(message)), 409}; }
  static AppError internal(Error error) { return {std::move(error), 500}; }
};

// The chain in its multi-line form: the outermost message, then a blank
// line, "Caused by:" and the causes on indented lines.
std::string render_error_chain(const Error& error);

http::Response render_app_error(const AppError& e);

// A handler's outcome: its answer or its failure.
using RouteResult = std::variant<http::Response, AppError>;
http::Response finish(RouteResult r);

}  // namespace pelmora::admin

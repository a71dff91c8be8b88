// AppError: the failure of an admin route, an error chain with the HTTP
// status of its answer.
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

// A handler's outcome: its answer or its failure. A failure is logged
// ("admin error", its whole chain) and answered with its outermost message,
// or a generic text for server errors.
using RouteResult = std::variant<http::Response, AppError>;
http::Response finish(RouteResult r);

}  // namespace pelmora::admin

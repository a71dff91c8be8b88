/*
 * Turns a handler's RouteResult into its HTTP answer. A response passes through unchanged. An
 * AppError is logged with its whole cause chain and answered as a JSON object whose one key is
 * "error".
 */
#include "admin/app_error.h"

#include <boost/beast/http/status.hpp>

#include "admin/json_reply.h"
#include "admin/log_target.h"
#include "logging/log.h"

namespace pelmora::admin {

namespace {

// The outermost message, then a blank line, "Caused by:" and the causes on
// indented lines.
std::string render_error_chain(const Error& error) {
  // For the chain ["save failed", "disk full"] the text is "save failed", a blank line, "Caused
  // by:", and then "disk full" on a line indented by four spaces.
  const auto& chain = error.chain();
  std::string out = chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < chain.size(); ++i) {
      out += "\n    ";
      out += chain[i];
    }
  }
  return out;
}

http::Response render_app_error(const AppError& e) {
  auto status = static_cast<boost::beast::http::status>(e.status);
  std::string status_text = std::to_string(e.status) + " " + std::string(boost::beast::http::obsolete_reason(status));
  PLOG_ERROR(kErrorTarget, "admin error", logging::field("status", status_text),
             logging::field("error", render_error_chain(e.error)));
  // Any 5xx status hides the message, so the client sees only the generic text. Other statuses
  // pass the outermost message on.
  std::string message = (e.status >= 500 && e.status <= 599) ? "internal server error" : e.error.message();
  return json_text_response(status, ordered_object_text({{"error", json::Json(message)}}));
}

}  // namespace

http::Response finish(RouteResult r) {
  if (auto* res = std::get_if<http::Response>(&r)) return std::move(*res);
  return render_app_error(std::get<AppError>(r));
}

}  // namespace pelmora::admin

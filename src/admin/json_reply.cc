/*
 * Builds the admin API's JSON and plain-text HTTP responses; ordered_object_text writes fields in
 * the caller's order rather than dumping a dynamic object, and message_response uses it for its
 * one-key body.
 */
#include "admin/json_reply.h"

namespace pelmora::admin {

// Each key and value goes through json::dump, so keys are escaped like any JSON string; repeated
// keys are written as given, and an empty list gives {}.
std::string ordered_object_text(const OrderedFields& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    out += json::dump(json::Json(std::string(key)));
    out.push_back(':');
    out += json::dump(value);
  }
  out.push_back('}');
  return out;
}

http::Response json_text_response(http::HttpStatus status, std::string body) {
  return http::make_response(status, "application/json", std::move(body));
}

http::Response json_response(http::HttpStatus status, const json::Json& value) {
  return json_text_response(status, json::dump(value));
}

http::Response message_response(std::string_view message) {
  return json_text_response(http::HttpStatus::ok, ordered_object_text({{"message", json::Json(std::string(message))}}));
}

http::Response plain_text_response(http::HttpStatus status, std::string_view text) {
  return http::make_response(status, "text/plain; charset=utf-8", std::string(text));
}

}  // namespace pelmora::admin

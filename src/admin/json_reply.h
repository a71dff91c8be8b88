// Compact JSON answers of the admin API: from a dynamic value (keys in
// ascending byte order) or with a fixed key order given by the caller.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "http/router.h"

namespace pelmora::admin {

using OrderedFields = std::vector<std::pair<std::string_view, json::Json>>;

// {"k1":v1,"k2":v2,...} in the order given.
std::string ordered_object_text(const OrderedFields& fields);

http::Response json_text_response(http::HttpStatus status, std::string body);
http::Response json_response(http::HttpStatus status, const json::Json& value);
// {"message": text}
http::Response message_response(std::string_view message);
http::Response plain_text_response(http::HttpStatus status, std::string_view text);

}  // namespace pelmora::admin

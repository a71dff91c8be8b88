// Reply: one answer of the request router for the panel that asked, ready
// to seal: the message type it goes under (its "type" when that is a
// string, else "reply") and its compact JSON text, rendered once and shared
// where many panels get the same text (a layout).
#pragma once

#include <memory>
#include <string>

#include "common/json.h"

namespace pelmora::ws::client {

struct Reply {
  std::string message_type;
  std::shared_ptr<const std::string> text;

  static Reply of(const json::Json& value) {
    auto type = value.is_object() ? value.find("type") : value.end();
    return Reply{type != value.end() && type->is_string() ? type->get<std::string>() : "reply",
                 std::make_shared<const std::string>(json::dump(value))};
  }
};

}  // namespace pelmora::ws::client

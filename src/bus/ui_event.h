// One ui.event document as every subscriber sees it: the JSON value and its
// compact text, made once at publishing and shared read-only, so a TCP
// connection or an MQTT publisher forwards the text unchanged without
// writing the document again.
#pragma once

#include <memory>
#include <string>

#include "common/json.h"

namespace pelmora::bus {

class UiEvent {
 public:
  explicit UiEvent(json::Json doc) : doc_(std::move(doc)), text_(json::dump(doc_)) {}

  const json::Json& doc() const { return doc_; }
  // Compact, keys in ascending order, no line feed.
  const std::string& text() const { return text_; }

 private:
  json::Json doc_;
  std::string text_;
};

using UiEventPtr = std::shared_ptr<const UiEvent>;

}  // namespace pelmora::bus

// One message queued for a panel client: its type (sealed into the secure
// envelope's additional data) and its compact JSON text. Both live in one
// shared immutable block, so handing a message to many clients costs one
// reference-count increment each and never copies the text.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace pelmora::ws::hub {

class OutboundText {
 public:
  OutboundText(std::string message_type, std::string text)
      : p_(std::make_shared<const Payload>(Payload{std::move(message_type), std::move(text)})) {}

  const std::string& message_type() const { return p_->message_type; }
  const std::string& text() const { return p_->text; }

  // True when both share the same strings (a copy of one message).
  bool shares_with(const OutboundText& o) const { return p_ == o.p_; }

 private:
  struct Payload {
    std::string message_type;
    std::string text;
  };
  std::shared_ptr<const Payload> p_;
};

}  // namespace pelmora::ws::hub

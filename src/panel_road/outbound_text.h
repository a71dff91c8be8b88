// One message queued for a panel client: its type (sealed into the secure
// envelope's additional data), its compact JSON text, and what it changes
// on a panel. All live in one shared immutable block, so handing a message
// to many clients costs one reference-count increment each and never copies
// the text.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::panel_road {

// What a message changes on a panel: the elements its feedback commands
// name, and whether it switches the page.
struct Touched {
  std::vector<std::string> views;
  bool page = false;

  bool meets(const Touched& other) const;
};

class OutboundText {
 public:
  OutboundText(std::string message_type, std::string text, Touched touched = {})
      : p_(std::make_shared<const Payload>(Payload{std::move(message_type), std::move(text), std::move(touched)})) {}

  const std::string& message_type() const { return p_->message_type; }
  const std::string& text() const { return p_->text; }
  const Touched& touched() const { return p_->touched; }

 private:
  struct Payload {
    std::string message_type;
    std::string text;
    Touched touched;
  };
  std::shared_ptr<const Payload> p_;
};

}  // namespace pelmora::panel_road

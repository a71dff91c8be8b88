/*
 * Builds and prints Error chains. context() puts an outer message in front, from_errno renders a
 * system error, and render() lays out the chain with its causes numbered and indented.
 */
#include "common/error.h"

#include <cstring>

namespace pelmora {

Error Error::context(std::string outer) && {
  // Inserting at the front keeps the outermost message first.
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  // The lvalue overload works on a copy and leaves the original untouched.
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(err) + ")");
}

namespace {

// Each line after the first starts on a new line with the indent, so "a\nb" with four spaces
// becomes "a\n    b".
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      out += indent;
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string Error::render() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  // A single cause is printed unnumbered.
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1], "    ");
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    std::string num = std::to_string(i - 1);
    out += '\n';
    // Numbers are right-aligned in five columns, so cause 0 prints as "    0: ". That is seven
    // characters, the same width as the continuation indent.
    if (num.size() < 5) out.append(5 - num.size(), ' ');
    out += num;
    out += ": ";
    append_indented(out, chain_[i], "       ");
  }
  return out;
}

}  // namespace pelmora

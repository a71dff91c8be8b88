/*
 * Folds incoming commands into a pending batch by a three-part key, comparing engine-made Feedback
 * and JSON commands on one footing through KeyPart. Each command scans the batch linearly, so it
 * can also match commands appended earlier from the same incoming list.
 */
#include "ws/panel/merge.h"

#include <array>
#include <string>
#include <string_view>

namespace pelmora::ws::panel {

namespace {

constexpr std::array<std::string_view, 3> kKeyMembers = {"view_id", "property_name", "state_key"};

// One key member as the merge compares it: absent, a text, or another value.
struct KeyPart {
  bool present = false;
  const std::string* text = nullptr;
  const json::Json* other = nullptr;

  bool operator==(const KeyPart& b) const {
    if (present != b.present) return false;
    if (!present) return true;
    // A string never matches a non-string, because one side lacks text and the other lacks other.
    if (text != nullptr && b.text != nullptr) return *text == *b.text;
    return other != nullptr && b.other != nullptr && json::strict_equal(*other, *b.other);
  }
};

KeyPart key_part(const BatchedCommand& c, size_t i) {
  if (const auto* made = std::get_if<event::state::Feedback>(&c)) {
    const std::string* parts[] = {&made->view_id, &made->property_name, &made->state_key};
    // Feedback fields are always present strings, so an empty field matches a JSON "" and never an
    // absent member.
    return {true, parts[i], nullptr};
  }
  const json::Json* m = json::member(std::get<json::Json>(c), kKeyMembers[i]);
  if (m == nullptr) return {};
  if (m->is_string()) return {true, m->get_ptr<const std::string*>(), nullptr};
  return {true, nullptr, m};
}

bool same_key(const BatchedCommand& a, const BatchedCommand& b) {
  for (size_t i = 0; i < kKeyMembers.size(); ++i) {
    if (!(key_part(a, i) == key_part(b, i))) return false;
  }
  return true;
}

}  // namespace

void merge_batched_deltas(std::vector<BatchedCommand>& pending, std::vector<BatchedCommand> incoming) {
  for (auto& cmd : incoming) {
    bool replaced = false;
    for (auto& old : pending) {
      if (same_key(old, cmd)) {
        // Replacing in place keeps the command's first position in the batch.
        old = std::move(cmd);
        replaced = true;
        break;
      }
    }
    if (!replaced) pending.push_back(std::move(cmd));
  }
}

}  // namespace pelmora::ws::panel

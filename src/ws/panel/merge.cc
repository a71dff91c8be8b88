#include "ws/panel/merge.h"

#include <array>
#include <string_view>

namespace pelmora::ws::panel {

namespace {

constexpr std::array<std::string_view, 3> kKeyMembers = {"view_id", "property_name", "state_key"};

bool same_key(const json::Json& a, const json::Json& b) {
  for (std::string_view k : kKeyMembers) {
    const json::Json* x = json::member(a, k);
    const json::Json* y = json::member(b, k);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x != nullptr && !json::strict_equal(*x, *y)) return false;
  }
  return true;
}

}  // namespace

void merge_batched_deltas(std::vector<json::Json>& pending, std::vector<json::Json> incoming) {
  for (auto& cmd : incoming) {
    bool replaced = false;
    for (auto& old : pending) {
      if (same_key(old, cmd)) {
        old = std::move(cmd);
        replaced = true;
        break;
      }
    }
    if (!replaced) pending.push_back(std::move(cmd));
  }
}

}  // namespace pelmora::ws::panel

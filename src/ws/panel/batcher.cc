#include "ws/panel/batcher.h"

#include "ws/panel/merge.h"

namespace pelmora::ws::panel {

namespace {

constexpr std::string_view kDeltaType = "handset_delta_message";

const std::string* non_empty_string(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  const std::string& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

// The delta message for a batch, or nothing when the batch is empty.
std::optional<Delivery> batch_delivery(const std::string& handset_id, std::vector<json::Json> deltas) {
  if (deltas.empty()) return std::nullopt;
  json::Json msg = json::Json::object();
  msg["deltas"] = json::Json(std::move(deltas));
  msg["handset_id"] = handset_id;
  msg["type"] = kDeltaType;
  return Delivery{handset_id, std::string(kDeltaType), json::dump(msg)};
}

}  // namespace

void PanelBatcher::flush(const std::string& handset_id, std::vector<Delivery>& out) {
  auto it = pending_.find(handset_id);
  if (it == pending_.end()) return;
  std::vector<json::Json> batch = std::move(it->second.deltas);
  pending_.erase(it);
  if (auto d = batch_delivery(handset_id, std::move(batch))) out.push_back(std::move(*d));
}

void PanelBatcher::on_message(json::Json msg, std::vector<Delivery>& out, Clock::time_point now) {
  if (!msg.is_object()) return;
  const std::string* handset = non_empty_string(msg, "handset_id");
  const std::string* type = non_empty_string(msg, "type");
  if (handset == nullptr || type == nullptr) return;

  if (batching_ && *type == kDeltaType) {
    auto deltas = msg.find("deltas");
    if (deltas == msg.end() || !deltas->is_array()) return;
    std::vector<json::Json> incoming = std::move(deltas->get_ref<json::Json::array_t&>());
    auto [it, opened] = pending_.try_emplace(*handset);
    if (opened) {
      it->second.window = ++windows_opened_;
      windows_.push_back(Window{now + window_, *handset, it->second.window});
    }
    merge_batched_deltas(it->second.deltas, std::move(incoming));
    return;
  }
  std::string handset_id = *handset;
  std::string message_type = *type;
  if (batching_) flush(handset_id, out);
  out.push_back(Delivery{std::move(handset_id), std::move(message_type), json::dump(msg)});
}

void PanelBatcher::drop_stale_windows() {
  while (!windows_.empty()) {
    auto it = pending_.find(windows_.front().handset_id);
    if (it != pending_.end() && it->second.window == windows_.front().window) return;
    windows_.pop_front();
  }
}

std::optional<PanelBatcher::Clock::time_point> PanelBatcher::next_deadline() {
  drop_stale_windows();
  if (windows_.empty()) return std::nullopt;
  return windows_.front().closes;
}

void PanelBatcher::flush_due(Clock::time_point now, std::vector<Delivery>& out) {
  for (drop_stale_windows(); !windows_.empty() && windows_.front().closes <= now; drop_stale_windows()) {
    std::string handset_id = std::move(windows_.front().handset_id);
    windows_.pop_front();
    flush(handset_id, out);
  }
}

}  // namespace pelmora::ws::panel

#include "ws/client/get.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/file.h"

namespace pelmora::ws::client {

namespace {

constexpr std::string_view kHandsetListPath = "/api/v1/space/query-handsets";
constexpr std::string_view kLayoutPrefix = "/api/v1/space/layout/";

std::optional<std::string> read_file(const std::string& path) {
  auto text = file::read_all(path, file::kProjectLimit);
  if (!text.ok()) return std::nullopt;
  return std::move(text.value());
}

// The layout entry for `id` from "handsets.json", or none.
std::optional<json::Json> layout_answer(const handset::HandsetManager& handsets, std::string_view id) {
  auto text = read_file(handsets.handsets_path);
  if (!text) return std::nullopt;
  // Like the loader: a repeated handset id means the later entry.
  auto root = json::parse(*text, {.reject_duplicate_keys = false});
  if (!root.ok() || !root->is_object()) return std::nullopt;
  auto it = root->find(id);
  if (it == root->end()) return std::nullopt;
  json::Json entry = std::move(*it);
  if (entry.is_object()) {
    auto h = entry.find("handset");
    if (h != entry.end() && h->is_object()) (*h)["handset_id"] = std::string(id);
  }
  return entry;
}

}  // namespace

json::Json status_response() {
  return json::Json{{"reason", "All gateways and devices are connected"},
                    {"status", "green"},
                    {"type", "brain_status_color_msg"}};
}

std::vector<json::Json> handle_get_request(const handset::HandsetManager& handsets, std::string_view path) {
  std::vector<json::Json> out;
  if (path == kHandsetListPath) {
    out.push_back(json::Json{{"handsets", handsets.handset_entries}, {"type", "handset_collection_message"}});
    return out;
  }
  if (path.starts_with(kLayoutPrefix)) {
    if (auto entry = layout_answer(handsets, path.substr(kLayoutPrefix.size()))) {
      out.push_back(std::move(*entry));
      return out;
    }
  }
  if (path == "status" || path.ends_with("/status")) {
    out.push_back(status_response());
  } else if (path == "name" || path.ends_with("/name")) {
    out.push_back(json::Json{{"space", {{"name", "UI-Panel"}}}, {"type", "space_message"}});
  }
  return out;
}

}  // namespace pelmora::ws::client

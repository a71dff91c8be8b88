/*
 * Answers GET paths of the panel protocol in a fixed order: the exact handset-list path, then a
 * layout id after the layout prefix, then a path ending in a status or name segment. Any other
 * path yields no reply.
 */
#include "ws/client/get.h"

#include <string>

#include "ws/client/layout_cache.h"

namespace pelmora::ws::client {

namespace {

constexpr std::string_view kHandsetListPath = "/api/v1/space/query-handsets";
constexpr std::string_view kLayoutPrefix = "/api/v1/space/layout/";

}  // namespace

json::Json status_response() {
  return json::Json{{"reason", "All gateways and devices are connected"},
                    {"status", "green"},
                    {"type", "brain_status_color_msg"}};
}

boost::asio::awaitable<std::vector<Reply>> handle_get_request(const WsState& state, std::string_view path) {
  std::vector<Reply> out;
  if (path == kHandsetListPath) {
    out.push_back(Reply::of(
        json::Json{{"handsets", state.core->model().handset_entries}, {"type", "handset_collection_message"}}));
    co_return out;
  }
  if (path.starts_with(kLayoutPrefix)) {
    // The rest of the path, "/" and all, is the id; no entry, no answer.
    if (auto layout = co_await state.layouts->answer(std::string(path.substr(kLayoutPrefix.size())))) {
      out.push_back(std::move(*layout));
      co_return out;
    }
  }
  // Also reached when a layout id has no entry, so "/api/v1/space/layout/status" falls back to the
  // status reply when the layout file holds no "status" id.
  if (path == "status" || path.ends_with("/status")) {
    out.push_back(Reply::of(status_response()));
  } else if (path == "name" || path.ends_with("/name")) {
    out.push_back(Reply::of(json::Json{{"space", {{"name", "UI-Panel"}}}, {"type", "space_message"}}));
  }
  co_return out;
}

}  // namespace pelmora::ws::client

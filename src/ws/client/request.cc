/*
 * Routes one client text: parse the JSON, answer typed messages at once, then dispatch on method
 * and path to the GET, set-handset and event handlers. Only typed messages and GETs produce
 * replies; the two POST routes act through the core and answer nothing.
 */
#include "ws/client/request.h"

#include "ws/client/event.h"
#include "ws/client/get.h"
#include "ws/client/resolve.h"
#include "ws/client/set_handset.h"

namespace pelmora::ws::client {

std::optional<json::Json> typed_message_response(const WsState& state, const json::Json& request) {
  const std::string* type = json::text_member(request, "type");
  if (type == nullptr) return std::nullopt;
  // "ping" is checked first, so no brain data answer is ever looked up for that type.
  if (*type == "ping") return json::Json{{"type", "pong"}};
  std::optional<std::string> token;
  if (const std::string* t = json::text_member(request, "token")) token = *t;
  // Checked before the built-in status reply: if it answers "status", its answer wins.
  if (auto answer = state.config.brain_data_response(*type, token)) return answer;
  if (*type == "status") return status_response();
  return std::nullopt;
}

boost::asio::awaitable<std::vector<Reply>> process_client_message(const WsState& state,
                                                                  const core::ClientId& client_id,
                                                                  std::string_view peer_ip, std::string_view text) {
  std::vector<Reply> replies;
  // Free-form input: a repeated key keeps its last value.
  auto parsed = json::parse(text, {.reject_duplicate_keys = false});
  if (!parsed.ok()) co_return replies;
  const json::Json& request = *parsed;

  // A message whose type is answered never reaches method dispatch, even when it also carries a
  // method and path.
  if (auto typed = typed_message_response(state, request)) {
    replies.push_back(Reply::of(*typed));
    co_return replies;
  }

  const std::string* m = json::text_member(request, "method");
  const std::string* p = json::text_member(request, "path");
  // A missing method or path becomes an empty view, which matches no route and yields no reply.
  std::string_view method = m != nullptr ? std::string_view(*m) : std::string_view();
  std::string_view path = p != nullptr ? std::string_view(*p) : std::string_view();

  if (method == "GET") {
    co_return co_await handle_get_request(state, path);
  }
  if (method == "POST" && path == "/api/v1/set-handset") {
    handle_set_handset(state, client_id, request);
    co_return replies;
  }
  if (method == "POST" && path == "/api/v1/event") {
    handle_event_post(state, client_id, peer_ip, request);
  }
  co_return replies;
}

}  // namespace pelmora::ws::client

#include <string>
#include <utility>
#include <vector>

#include "connectors/command/handset_id.h"
#include "connectors/tcp/commands.h"
#include "connectors/tcp/log_target.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using json::Json;

namespace {

// The string elements of "handsets", in order; none unless it is an array.
std::vector<std::string> requested_names(const Json& message) {
  std::vector<std::string> names;
  if (!message.is_object()) return names;
  auto it = message.find("handsets");
  if (it == message.end() || !it->is_array()) return names;
  for (const Json& el : *it) {
    if (el.is_string()) names.push_back(el.get<std::string>());
  }
  return names;
}

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Queues a reply and then logs it at DEBUG under `log_message`.
asio::awaitable<Status> write_logged(ConnectionContext& ctx, const Json& line, std::string_view log_message) {
  OutboundFrame frame = encode_json_line(line);
  std::string payload;
  if (logging::enabled(logging::Level::kDebug, kLogTarget)) payload = frame.substr(0, frame.size() - 1);
  Status st = co_await ctx.writer.send_reply_frame(std::move(frame));
  if (st.ok()) PLOG_DEBUG(kLogTarget, log_message, logging::field("payload", payload));
  co_return st;
}

}  // namespace

asio::awaitable<Status> handle_subscribe(ConnectionContext& ctx, const Json& message) {
  if (!ctx.session_token) co_return co_await write_error_line(ctx.writer, "no-session");
  std::vector<std::string> names = requested_names(message);
  const auto& ids_by_name = ctx.connector.handsets->handset_ids_by_name;
  Json resolved = Json::array();
  std::vector<std::string> unknown;
  {
    auto set = co_await ctx.subscriptions->lock();
    for (const auto& name : names) {
      if (const auto* id = handset::find_in(ids_by_name, name)) {
        set->insert(*id);
        resolved.push_back(Json{{"id", *id}, {"name", name}});
      } else {
        unknown.push_back(name);
      }
    }
  }
  if (!co_await refresh_session(*ctx.store, *ctx.session_token, ctx.connection_id, *ctx.subscriptions,
                                ctx.connector.session_ttl_sec)) {
    co_return co_await write_error_line(ctx.writer, "session-unavailable");
  }
  Json subscribed = {{"handsets", string_array(names)}, {"resolved", resolved}, {"type", "subscribed"}};
  if (Status st = co_await write_logged(ctx, subscribed, "tcp write subscribed"); !st.ok()) co_return st;
  if (!unknown.empty()) {
    Json err = {{"details", string_array(unknown)}, {"reason", "unknown-handset"}, {"type", "error"}};
    if (Status st = co_await write_logged(ctx, err, "tcp write error unknown-handset"); !st.ok()) co_return st;
  }
  PLOG_DEBUG(kLogTarget, "tcp subscribed", logging::field("resolved", json::dump(resolved)));
  co_return Status::success();
}

asio::awaitable<Status> handle_unsubscribe(ConnectionContext& ctx, const Json& message) {
  if (!ctx.session_token) co_return co_await write_error_line(ctx.writer, "no-session");
  std::vector<std::string> names = requested_names(message);
  const auto& ids_by_name = ctx.connector.handsets->handset_ids_by_name;
  {
    auto set = co_await ctx.subscriptions->lock();
    for (const auto& name : names) {
      if (const auto* id = handset::find_in(ids_by_name, name)) set->erase(*id);
    }
  }
  if (!co_await refresh_session(*ctx.store, *ctx.session_token, ctx.connection_id, *ctx.subscriptions,
                                ctx.connector.session_ttl_sec)) {
    co_return co_await write_error_line(ctx.writer, "session-unavailable");
  }
  Json line = {{"handsets", string_array(names)}, {"type", "unsubscribed"}};
  co_return co_await write_logged(ctx, line, "tcp write unsubscribed");
}

asio::awaitable<Status> handle_subscriptions(ConnectionContext& ctx, const Json&) {
  if (!ctx.session_token) co_return co_await write_error_line(ctx.writer, "no-session");
  const auto& names_by_id = ctx.connector.handsets->handset_names_by_id;
  Json handsets = Json::array();
  {
    auto set = co_await ctx.subscriptions->lock();
    for (const auto& id : *set) {
      const auto* name = handset::find_in(names_by_id, id);
      handsets.push_back(name ? *name : id);
    }
  }
  Json line = {{"handsets", std::move(handsets)}, {"type", "subscriptions"}};
  co_return co_await write_logged(ctx, line, "tcp write subscriptions");
}

asio::awaitable<Status> handle_get_states(ConnectionContext& ctx, const Json& message) {
  std::vector<std::string> ids;
  std::vector<std::string> names = requested_names(message);
  if (!names.empty()) {
    for (const auto& name : names) ids.push_back(command::handset_id_from_name(*ctx.connector.handsets, name));
  } else {
    auto set = co_await ctx.subscriptions->lock();
    ids.assign(set->begin(), set->end());
  }
  // One consistent picture: every handset read under one hold of the lock.
  std::vector<Json> states;
  states.reserve(ids.size());
  {
    auto engine = co_await ctx.connector.event_handler->lock();
    for (const auto& id : ids) states.push_back(engine->state.get_all_states(id));
  }
  const auto& names_by_id = ctx.connector.handsets->handset_names_by_id;
  Json answer = Json::object();
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto* name = handset::find_in(names_by_id, ids[i]);
    answer[name ? *name : ids[i]] = std::move(states[i]);
  }
  co_return co_await write_json_line(ctx.writer, answer);
}

asio::awaitable<Status> handle_reset_states(ConnectionContext& ctx, const Json& message) {
  std::vector<std::string> names = requested_names(message);
  {
    auto engine = co_await ctx.connector.event_handler->lock();
    if (names.empty()) {
      engine->state.clear_all();
    } else {
      std::vector<std::string> ids;
      for (const auto& name : names) ids.push_back(command::handset_id_from_name(*ctx.connector.handsets, name));
      engine->state.clear_for_handsets(ids);
    }
  }
  Json line = {{"type", "states_reset"}};
  co_return co_await write_json_line(ctx.writer, line);
}

}  // namespace pelmora::connectors::tcp

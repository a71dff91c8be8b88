/*
 * Handles the subscription and state commands of a controller session. Subscribe and unsubscribe
 * change the session's own set of handset ids, then write the whole set back through the session
 * store under the session token. They answer with an error line when there is no token or the
 * store no longer holds the session for this connection. List answers from the local set. Get and
 * reset address handsets by name and need no session; without names, get uses the subscribed set
 * and reset covers every handset.
 */
#include <string>
#include <utility>
#include <vector>

#include "connectors/command/handset_id.h"
#include "connectors/tcp/log_target.h"
#include "connectors/tcp/session.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using json::Json;

namespace {

// The string elements of "handsets", in order; none unless it is an array.
std::vector<std::string> requested_names(const Json& message) {
  // Non-string elements are skipped, so ["a", 3, "b"] yields a and b; a missing or non-array
  // member yields nothing.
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

// The handset's name where it has one, else its id.
const std::string& display_name(const handset::HandsetManager& handsets, const std::string& id) {
  // The result refers either into the handset map or to the caller's id, so it lives only as long
  // as both.
  const auto* name = handset::find_in(handsets.handset_names_by_id, id);
  return name ? *name : id;
}

}  // namespace

asio::awaitable<Status> Session::subscribe(const Json& message) {
  if (!token_) co_return co_await send_error("no-session");
  std::vector<std::string> names = requested_names(message);
  Json resolved = Json::array();
  std::vector<std::string> unknown;
  for (const auto& name : names) {
    // A name missing from the model's name map is collected as unknown instead of failing the
    // whole command.
    if (const auto* id = handset::find_in(connector_.core->model().handset_ids_by_name, name)) {
      subscriptions_.insert(*id);
      resolved.push_back(Json{{"id", *id}, {"name", name}});
    } else {
      unknown.push_back(name);
    }
  }
  // Each change stores the whole set, which also renews the session's lease.
  if (!store_->refresh(*token_, id_, subscriptions_, connector_.session_ttl_sec)) {
    co_return co_await send_error("session-unavailable");
  }
  // The reply echoes every requested name, known or not: a and zz with only a known list both
  // under handsets and a alone under resolved, then an unknown-handset error with details zz
  // follows.
  Json subscribed = {{"handsets", string_array(names)}, {"resolved", resolved}, {"type", "subscribed"}};
  if (Status st = co_await send_logged(subscribed, "tcp write subscribed"); !st.ok()) co_return st;
  if (!unknown.empty()) {
    Json err = {{"details", string_array(unknown)}, {"reason", "unknown-handset"}, {"type", "error"}};
    if (Status st = co_await send_logged(err, "tcp write error unknown-handset"); !st.ok()) co_return st;
  }
  PLOG_DEBUG(kLogTarget, "tcp subscribed", logging::field("resolved", json::dump(resolved)));
  co_return Status::success();
}

asio::awaitable<Status> Session::unsubscribe(const Json& message) {
  if (!token_) co_return co_await send_error("no-session");
  std::vector<std::string> names = requested_names(message);
  for (const auto& name : names) {
    // Unknown names are dropped without an error, yet still echoed in the reply.
    if (const auto* id = handset::find_in(connector_.core->model().handset_ids_by_name, name)) subscriptions_.erase(*id);
  }
  if (!store_->refresh(*token_, id_, subscriptions_, connector_.session_ttl_sec)) {
    co_return co_await send_error("session-unavailable");
  }
  Json line = {{"handsets", string_array(names)}, {"type", "unsubscribed"}};
  co_return co_await send_logged(line, "tcp write unsubscribed");
}

asio::awaitable<Status> Session::list_subscriptions() {
  if (!token_) co_return co_await send_error("no-session");
  Json handsets = Json::array();
  // Names come in the set's iteration order; an id without a name is shown as the id itself.
  for (const auto& id : subscriptions_) handsets.push_back(display_name(connector_.core->model(), id));
  Json line = {{"handsets", std::move(handsets)}, {"type", "subscriptions"}};
  co_return co_await send_logged(line, "tcp write subscriptions");
}

asio::awaitable<Status> Session::get_states(const Json& message) {
  std::vector<std::string> ids;
  std::vector<std::string> names = requested_names(message);
  // Without requested names the subscribed set is used, so a session with no subscriptions gets an
  // empty object.
  if (!names.empty()) {
    for (const auto& name : names) ids.push_back(command::handset_id_from_name(connector_.core->model(), name));
  } else {
    ids.assign(subscriptions_.begin(), subscriptions_.end());
  }
  Json answer = Json::object();
  for (const auto& id : ids) {
    // Keys are display names, so two ids sharing one name leave only the later id's states.
    answer[display_name(connector_.core->model(), id)] = connector_.core->states(id);
  }
  co_return co_await send_json(answer);
}

asio::awaitable<Status> Session::reset_states(const Json& message) {
  std::vector<std::string> names = requested_names(message);
  // An empty or absent list, including one holding only non-string elements, resets every handset.
  if (names.empty()) {
    connector_.core->reset_all_states();
  } else {
    std::vector<std::string> ids;
    for (const auto& name : names) ids.push_back(command::handset_id_from_name(connector_.core->model(), name));
    connector_.core->reset_states(ids);
  }
  Json line = {{"type", "states_reset"}};
  co_return co_await send_json(line);
}

}  // namespace pelmora::connectors::tcp

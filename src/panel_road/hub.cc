/*
 * Implements the hub's registry as two maps kept in step: clients_ holds each client's outbox,
 * peer address and current handset, and handset_clients_ holds the reverse set of clients per
 * handset. detach is the only place a client leaves a set, and it erases a set once it is empty.
 * Every delivery goes through push, which turns the outbox's answer into keep or remove.
 * remove_client is the single way out: it closes the outbox, detaches the client and calls the
 * leave handler.
 */
#include "panel_road/hub.h"

#include <utility>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/uuid.h"
#include "logging/log.h"
#include "panel_road/log_target.h"

namespace pelmora::panel_road {

// boost's to_string gives the 36-character form, e.g. 8-4-4-4-12 hex digits with hyphens.
std::string client_id_text(const ClientId& id) { return boost::uuids::to_string(id); }

// Two changes meet when both switch the page or when they name a common view; {views: a, b} and
// {views: b} meet on b, while {page} and {views: a} do not.
bool Touched::meets(const Touched& other) const {
  if (page && other.page) return true;
  for (const std::string& v : views) {
    for (const std::string& w : other.views) {
      if (v == w) return true;
    }
  }
  return false;
}

Result<ClientRegistration> WsHub::register_client(std::string peer_ip, size_t queue_capacity) {
  Result<std::string> text = uuid::random_v4();
  if (!text.ok()) return std::move(text).error().context("make client id");
  const ClientId id = boost::uuids::string_generator()(*text);
  auto outbox = std::make_shared<ClientOutbox>(queue_capacity);
  // A new client has no handset, so no handset fan-out reaches it until attach_client_to_handset.
  clients_[id] = Client{outbox, std::move(peer_ip), std::nullopt};
  return ClientRegistration{id, std::move(outbox)};
}

void WsHub::attach_client_to_handset(const ClientId& client, const std::string& handset_id) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  // Leaving the old handset's set first keeps a client in at most one set; attaching again to the
  // same handset only reinserts into a set that already holds it.
  if (it->second.handset_id && *it->second.handset_id != handset_id) detach(*it->second.handset_id, client);
  it->second.handset_id = handset_id;
  handset_clients_[handset_id].insert(client);
}

void WsHub::detach(const std::string& handset_id, const ClientId& client) {
  auto it = handset_clients_.find(handset_id);
  if (it == handset_clients_.end()) return;
  it->second.erase(client);
  // Dropping an emptied set means send finds no entry for a handset without panels.
  if (it->second.empty()) handset_clients_.erase(it);
}

void WsHub::remove_client(const ClientId& client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  // The entry is moved out and erased before close() runs the session's callback, so a
  // remove_client reached again for this id finds nothing and returns.
  Client gone = std::move(it->second);
  clients_.erase(it);
  gone.outbox->close();
  // A client never attached leaves without a leave-handler call.
  if (!gone.handset_id) return;
  detach(*gone.handset_id, client);
  if (on_leave_) on_leave_(*gone.handset_id, gone.peer_ip);
}

bool WsHub::push(const ClientId& id, Client& client, const OutboundText& message) {
  switch (client.outbox->push(message)) {
    case ClientOutbox::Push::kQueued:
      return true;
    case ClientOutbox::Push::kGivenUp:
      return false;
    // Only a full queue falls through to the warning; a given-up outbox goes quietly.
    case ClientOutbox::Push::kFull:
      break;
  }
  PLOG_WARN(kLogTarget, "ws outbound queue full; evicting slow client", logging::field("client_id", client_id_text(id)));
  return false;
}

void WsHub::enqueue_for_client(const ClientId& client, const OutboundText& message) {
  auto it = clients_.find(client);
  // A message for an unknown client is dropped.
  if (it != clients_.end() && !push(client, it->second, message)) remove_client(client);
}

void WsHub::send_to_handset(const std::string& handset_id, const OutboundText& message) {
  send(handset_id, nullptr, message);
}

void WsHub::send_to_handset_except(const std::string& handset_id, const ClientId& except,
                                   const OutboundText& message) {
  send(handset_id, &except, message);
}

void WsHub::send(const std::string& handset_id, const ClientId* except, const OutboundText& message) {
  auto it = handset_clients_.find(handset_id);
  if (it == handset_clients_.end()) return;
  // Removal changes the set: who cannot take the message goes after the loop.
  std::vector<ClientId> gone;
  for (const ClientId& id : it->second) {
    if (except != nullptr && *except == id) continue;
    auto c = clients_.find(id);
    if (c != clients_.end() && !push(id, c->second, message)) gone.push_back(id);
  }
  for (const ClientId& id : gone) remove_client(id);
}

bool WsHub::holds(const ClientId& client, const Touched& change) const {
  auto it = clients_.find(client);
  // An unknown client holds nothing, so this is false.
  return it != clients_.end() && it->second.outbox->holds(change);
}

}  // namespace pelmora::panel_road

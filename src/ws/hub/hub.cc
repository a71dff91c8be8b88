/*
 * Keeps three maps in step: registered clients with their outboxes, the clients attached to each
 * handset, and the one handset of each client. Registration adds an outbox, and attachment moves a
 * client between handset sets. Every message goes through an outbox, and a failed push removes the
 * client, which closes its outbox so its session ends. Removal must clear both attachment maps, so
 * push leaves unknown clients alone and lets the remover finish.
 */
#include "ws/hub/hub.h"

#include <utility>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/uuid.h"
#include "logging/log.h"
#include "ws/hub/log_target.h"

namespace pelmora::ws::hub {

std::string client_id_text(const ClientId& id) { return boost::uuids::to_string(id); }

Result<ClientRegistration> WsHub::register_client(size_t queue_capacity) {
  Result<std::string> text = uuid::random_v4();
  if (!text.ok()) return std::move(text).error().context("make client id");
  // The random_v4 text is parsed back into the 16-byte form used as the map key.
  const ClientId id = boost::uuids::string_generator()(*text);
  auto outbox = std::make_shared<ClientOutbox>(queue_capacity);
  clients_[id] = ClientHandle{outbox};
  return ClientRegistration{id, std::move(outbox)};
}

void WsHub::attach_client_to_handset(const ClientId& client, const std::string& handset_id) {
  if (!clients_.contains(client)) return;
  // try_emplace records the first handset. On a change, the client leaves the old handset's set
  // before joining the new one. Attaching again to the same handset only re-inserts into a set,
  // which does nothing.
  auto [it, fresh] = client_handsets_.try_emplace(client, handset_id);
  if (!fresh && it->second != handset_id) {
    std::string previous = std::exchange(it->second, handset_id);
    detach_client_from_handset(previous, client);
  }
  handset_clients_[handset_id].insert(client);
}

void WsHub::detach_client_from_handset(const std::string& handset_id, const ClientId& client) {
  auto it = handset_clients_.find(handset_id);
  if (it == handset_clients_.end()) return;
  it->second.erase(client);
  // An emptied set is erased, so handset_clients_ holds only handsets that have clients.
  if (it->second.empty()) handset_clients_.erase(it);
}

std::optional<std::string> WsHub::remove_client_and_get_handset(const ClientId& client) {
  if (auto it = clients_.find(client); it != clients_.end()) {
    // Moved out before the erase so the outbox stays alive for close(), whose notify callback runs
    // after the hub's entry is already gone.
    std::shared_ptr<ClientOutbox> outbox = std::move(it->second.outbound);
    clients_.erase(it);
    outbox->close();
  }
  auto it = client_handsets_.find(client);
  if (it == client_handsets_.end()) return std::nullopt;
  std::string handset = std::move(it->second);
  client_handsets_.erase(it);
  detach_client_from_handset(handset, client);
  return handset;
}

bool WsHub::push(const ClientId& client, const OutboundText& message) {
  auto it = clients_.find(client);
  // Not in the table: whoever took it out is removing the rest, and must
  // find its handset there (a connection that ends tells the controllers).
  if (it == clients_.end()) return true;
  switch (it->second.outbound->push(message)) {
    case ClientOutbox::Push::kQueued:
      return true;
    // Given up means the session has ended, so there is no warning; the caller removes what is
    // left.
    case ClientOutbox::Push::kGivenUp:
      return false;
    case ClientOutbox::Push::kFull:
      break;
  }
  PLOG_WARN(kLogTarget, "ws outbound queue full; evicting slow client", logging::field("client_id", client_id_text(client)));
  return false;
}

bool WsHub::enqueue_for_client(const ClientId& client, const OutboundText& message) {
  if (!clients_.contains(client)) return false;
  if (push(client, message)) return true;
  remove_client_and_get_handset(client);
  return false;
}

void WsHub::send_to_handset(const std::string& handset_id, const OutboundText& message) {
  send_to_handset_except(handset_id, std::nullopt, message);
}

void WsHub::send_to_handset_except(const std::string& handset_id, const std::optional<ClientId>& except,
                                   const OutboundText& message) {
  auto it = handset_clients_.find(handset_id);
  if (it == handset_clients_.end()) return;
  // Removal changes the set: who cannot take the message goes after the loop.
  std::vector<ClientId> gone;
  for (const ClientId& id : it->second) {
    if (except && *except == id) continue;
    if (!push(id, message)) gone.push_back(id);
  }
  for (const ClientId& id : gone) remove_client_and_get_handset(id);
}

// Returns a copy, so callers may attach or remove clients while walking it.
std::vector<ClientId> WsHub::clients_of(const std::string& handset_id) const {
  auto it = handset_clients_.find(handset_id);
  if (it == handset_clients_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace pelmora::ws::hub

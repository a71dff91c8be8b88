// WsHub: the registry of connected panel clients. Each client registers once
// and gets a bounded outbox (its outbound queue and close signal); it
// attaches to at most one handset at a time. Delivery never waits: a message
// enters a client's outbox at once or not at all, and a client whose outbox
// is full is evicted (removed, its close signal set). One hub per process,
// shared, and used on the gateway's one executor, so its maps need no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "common/error.h"
#include "ws/hub/client_outbox.h"
#include "ws/hub/outbound_text.h"

namespace pelmora::ws::hub {

// A random version-4 UUID, kept in its 16 bytes: a fan-out copies one per
// panel.
using ClientId = boost::uuids::uuid;

// Hyphenated lower-case form, as written in log fields.
std::string client_id_text(const ClientId& id);

// The hub's side of one client.
struct ClientHandle {
  std::shared_ptr<ClientOutbox> outbound;
};

// What a connection gets at registration and owns from then on: it drains
// the outbox, and ends when the outbox closes (the hub evicted or removed
// the client).
struct ClientRegistration {
  ClientId id;
  std::shared_ptr<ClientOutbox> outbox;
};

class WsHub {
 public:
  static constexpr size_t kDefaultQueueCapacity = 1024;

  WsHub() = default;
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  // Fails only when no random id can be made.
  Result<ClientRegistration> register_client(size_t queue_capacity);

  // Attaches to `handset_id`, leaving the previous handset if it differs.
  // A client that is not (or no longer) registered is not recorded.
  void attach_client_to_handset(const ClientId& client, const std::string& handset_id);
  void detach_client_from_handset(const std::string& handset_id, const ClientId& client);

  // Removes the client, closes its outbox and returns the handset it was
  // attached to. A second call returns none and does nothing.
  std::optional<std::string> remove_client_and_get_handset(const ClientId& client);

  // True when queued. A full outbox evicts the client (with a warning); an
  // outbox its session gave up removes what is left of the client silently.
  bool enqueue_for_client(const ClientId& client, const OutboundText& message);

  void send_to_handset(const std::string& handset_id, const OutboundText& message);
  void send_to_handset_except(const std::string& handset_id, const std::optional<ClientId>& except,
                              const OutboundText& message);

  // The clients attached to a handset right now.
  std::vector<ClientId> clients_of(const std::string& handset_id) const;

 private:
  using Hash = boost::hash<ClientId>;

  // False when the client must go: its outbox is full (with the warning) or
  // given up. An unknown client takes nothing and stays unknown.
  bool push(const ClientId& client, const OutboundText& message);

  using ClientSet = std::unordered_set<ClientId, Hash>;

  std::unordered_map<ClientId, ClientHandle, Hash> clients_;
  std::unordered_map<std::string, ClientSet> handset_clients_;
  std::unordered_map<ClientId, std::string, Hash> client_handsets_;
};

}  // namespace pelmora::ws::hub

// WsHub: the registry of connected panel clients. Each client registers once
// and gets a bounded outbox (its outbound queue and close signal); it
// attaches to at most one handset at a time. Delivery never waits: a message
// enters a client's outbox at once or not at all, and a client whose outbox
// is full is evicted. However a client leaves (its session ends, or it is
// evicted), the hub removes it once, closes its outbox and, when it was
// attached, tells the leave handler. One hub per process, on the gateway's
// one executor, so its maps need no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "common/error.h"
#include "panel_road/client_outbox.h"
#include "panel_road/outbound_text.h"

namespace pelmora::panel_road {

// A random version-4 UUID, kept in its 16 bytes: a fan-out copies one per
// panel.
using ClientId = boost::uuids::uuid;

// Hyphenated lower-case form, as written in log fields.
std::string client_id_text(const ClientId& id);

// What a connection gets at registration and owns from then on: it drains
// the outbox, and ends when the outbox closes (the hub removed the client).
struct ClientRegistration {
  ClientId id;
  std::shared_ptr<ClientOutbox> outbox;
};

class WsHub {
 public:
  static constexpr size_t kQueueCapacity = 1024;

  // An attached client left the handset's panels; `peer_ip` is the one it
  // registered with. Called on the remover's stack.
  using LeaveHandler = std::function<void(const std::string& handset_id, const std::string& peer_ip)>;

  explicit WsHub(LeaveHandler on_leave) : on_leave_(std::move(on_leave)) {}
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  // Fails only when no random id can be made.
  Result<ClientRegistration> register_client(std::string peer_ip, size_t queue_capacity = kQueueCapacity);

  // Attaches to `handset_id`, leaving the previous handset if it differs.
  // A client that is not (or no longer) registered is not recorded.
  void attach_client_to_handset(const ClientId& client, const std::string& handset_id);

  // Removes the client and closes its outbox; a second call does nothing.
  void remove_client(const ClientId& client);

  // The message for one client; a full outbox evicts it (with a warning),
  // an outbox its session gave up removes what is left of it silently.
  void enqueue_for_client(const ClientId& client, const OutboundText& message);
  void send_to_handset(const std::string& handset_id, const OutboundText& message);
  void send_to_handset_except(const std::string& handset_id, const ClientId& except, const OutboundText& message);

  // Whether the client still holds, unwritten, a message that changes what
  // `change` changes. False for an unknown client.
  bool holds(const ClientId& client, const Touched& change) const;

 private:
  using Hash = boost::hash<ClientId>;
  using ClientSet = std::unordered_set<ClientId, Hash>;
  struct Client {
    std::shared_ptr<ClientOutbox> outbox;
    std::string peer_ip;
    std::optional<std::string> handset_id;
  };

  // False when the client must go: its outbox is full (with the warning) or
  // given up.
  bool push(const ClientId& id, Client& client, const OutboundText& message);
  void send(const std::string& handset_id, const ClientId* except, const OutboundText& message);
  void detach(const std::string& handset_id, const ClientId& client);

  LeaveHandler on_leave_;
  std::unordered_map<ClientId, Client, Hash> clients_;
  std::unordered_map<std::string, ClientSet> handset_clients_;
};

}  // namespace pelmora::panel_road

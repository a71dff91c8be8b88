// WsHub: the registry of connected panel clients. Each client registers once
// and gets a bounded outbound queue and a close signal; it attaches to at
// most one handset at a time. Delivery never waits: a message enters a
// client's queue at once or not at all, and a client whose queue is full is
// evicted (removed, its close signal set). One hub per process, shared.
//
// Every step locks one shard of one map and releases it before the next; no
// lock is held while a queue or signal is used.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "bus/doorbell.h"
#include "bus/queue.h"
#include "bus/signal.h"
#include "ws/hub/outbound_text.h"
#include "ws/hub/sharded_map.h"
#include "ws/hub/wake_list.h"

namespace pelmora::ws::hub {

using ClientId = boost::uuids::uuid;

// Hyphenated lower-case form, as written in log fields.
std::string client_id_text(const ClientId& id);

// Where deliveries to one client go: its queue and its doorbell, shared by
// the hub and the deliveries in flight (the queue ends when the last is gone;
// concurrent deliveries may use one outlet, try_send only takes the lock).
struct ClientOutlet {
  bus::Sender<OutboundText> queue;
  std::shared_ptr<bus::Doorbell> doorbell;
};

// The hub's side of one client.
struct ClientHandle {
  std::shared_ptr<ClientOutlet> outlet;
  bus::SignalSender close;
};

// What a connection gets at registration and owns from then on. The
// connection takes with `outbound.try_receive()` between its other events
// and, when nothing is ready, arms its doorbell and sleeps until a delivery
// rings it (see bus::Doorbell); `close` is set when the hub evicts or
// removes the client, and `outbound.is_ended()` means the hub no longer
// holds it.
struct ClientRegistration {
  ClientId id;
  bus::Receiver<OutboundText> outbound;
  bus::SignalReceiver close;
  std::shared_ptr<bus::Doorbell> doorbell;
};

class WsHub {
 public:
  static constexpr size_t kDefaultQueueCapacity = 1024;

  WsHub();
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  ClientRegistration register_client(size_t queue_capacity);

  // Attaches to `handset_id`, leaving the previous handset if it differs.
  // A client that is not (or no longer) registered is not recorded.
  void attach_client_to_handset(const ClientId& client, const std::string& handset_id);
  void detach_client_from_handset(const std::string& handset_id, const ClientId& client);

  // Removes the client, sets its close signal and returns the handset it was
  // attached to. A second call returns none and does nothing.
  std::optional<std::string> remove_client_and_get_handset(const ClientId& client);

  // True when queued. A full queue evicts the client (with a warning); a
  // closed queue removes what is left of it silently; a client no longer in
  // the table is left to its remover.
  // A client found asleep is added to `wakes` when given (the caller wakes
  // it), and otherwise woken later on its own strand.
  bool enqueue_for_client(const ClientId& client, const OutboundText& message, WakeList* wakes = nullptr);

  void send_to_handset(const std::string& handset_id, const OutboundText& message, WakeList* wakes = nullptr);
  void send_to_handset_except(const std::string& handset_id, const std::optional<ClientId>& except,
                              const OutboundText& message, WakeList* wakes = nullptr);

  // Inspection (tests, diagnostics).
  bool is_registered(const ClientId& client) const;
  std::optional<std::string> handset_of(const ClientId& client) const;
  std::vector<ClientId> clients_of(const std::string& handset_id) const;
  // How many clients a delivery to the handset reaches right now.
  size_t attached_count(const std::string& handset_id) const;
  bool has_handset(const std::string& handset_id) const;
  size_t client_count() const;

 private:
  using ClientSet = std::unordered_set<ClientId, boost::hash<ClientId>>;

  std::shared_ptr<ShardedMap<ClientId, ClientHandle, boost::hash<ClientId>>> clients_;
  std::shared_ptr<ShardedMap<std::string, ClientSet>> handset_clients_;
  std::shared_ptr<ShardedMap<ClientId, std::string, boost::hash<ClientId>>> client_handsets_;
};

}  // namespace pelmora::ws::hub

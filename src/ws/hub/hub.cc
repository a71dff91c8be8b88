#include "ws/hub/hub.h"

#include <string_view>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logging/log.h"
#include "ws/hub/log_target.h"

namespace pelmora::ws::hub {

namespace {

ClientId new_client_id() {
  // OS randomness; one generator per thread (it is not thread-safe).
  thread_local boost::uuids::random_generator gen;
  return gen();
}

}  // namespace

std::string client_id_text(const ClientId& id) { return boost::uuids::to_string(id); }

WsHub::WsHub()
    : clients_(std::make_shared<ShardedMap<ClientId, ClientHandle, boost::hash<ClientId>>>()),
      handset_clients_(std::make_shared<ShardedMap<std::string, ClientSet>>()),
      client_handsets_(std::make_shared<ShardedMap<ClientId, std::string, boost::hash<ClientId>>>()) {}

ClientRegistration WsHub::register_client(size_t queue_capacity) {
  auto [tx, rx] = bus::make_queue<OutboundText>(queue_capacity);
  auto [close_tx, close_rx] = bus::make_signal();
  auto doorbell = std::make_shared<bus::Doorbell>();
  ClientId id = new_client_id();
  clients_->put(id, ClientHandle{std::make_shared<ClientOutlet>(ClientOutlet{std::move(tx), doorbell}),
                                 std::move(close_tx)});
  return ClientRegistration{id, std::move(rx), std::move(close_rx), std::move(doorbell)};
}

void WsHub::attach_client_to_handset(const ClientId& client, const std::string& handset_id) {
  std::optional<std::string> previous = client_handsets_->put(client, handset_id);
  if (previous && *previous != handset_id) detach_client_from_handset(*previous, client);
  handset_clients_->write(handset_id, [&](auto& m) { m[handset_id].insert(client); });
  // A removal that ran meanwhile may have missed the records just written
  // (it may even have taken client_handsets first); clear them now so no
  // stale entry outlives the client.
  if (!clients_->contains(client)) {
    remove_client_and_get_handset(client);
    detach_client_from_handset(handset_id, client);
  }
}

void WsHub::detach_client_from_handset(const std::string& handset_id, const ClientId& client) {
  bool now_empty = handset_clients_->write(handset_id, [&](auto& m) {
    auto it = m.find(handset_id);
    if (it == m.end()) return false;
    it->second.erase(client);
    return it->second.empty();
  });
  if (!now_empty) return;
  // Look again: a client attached in between keeps the entry.
  handset_clients_->write(handset_id, [&](auto& m) {
    auto it = m.find(handset_id);
    if (it != m.end() && it->second.empty()) m.erase(it);
  });
}

std::optional<std::string> WsHub::remove_client_and_get_handset(const ClientId& client) {
  if (std::optional<ClientHandle> handle = clients_->take(client)) {
    handle->close.set();
    // Dropping the handle releases the hub's sending side of the queue.
  }
  std::optional<std::string> handset = client_handsets_->take(client);
  if (handset) detach_client_from_handset(*handset, client);
  return handset;
}

bool WsHub::enqueue_for_client(const ClientId& client, const OutboundText& message, WakeList* wakes) {
  std::shared_ptr<ClientOutlet> outlet =
      clients_->read(client, [](const ClientHandle* h) { return h ? h->outlet : nullptr; });
  // Not in the table: whoever took it out is removing the rest, and must
  // find its handset there (a connection that ends tells the controllers).
  if (!outlet) return false;
  // Senders may share one queue handle: try_send only takes the queue's lock.
  switch (outlet->queue.try_send(message)) {
    case bus::SendStatus::kSent:
      if (outlet->doorbell->ring()) {
        if (wakes)
          wakes->add(outlet->doorbell);
        else
          outlet->doorbell->wake(bus::Doorbell::Wake::kLater);
      }
      return true;
    case bus::SendStatus::kClosed:
      outlet.reset();
      remove_client_and_get_handset(client);
      return false;
    default:
      PLOG_WARN(kLogTarget, "ws outbound queue full; evicting slow client", logging::field("client_id", client_id_text(client)));
      outlet.reset();
      remove_client_and_get_handset(client);
      return false;
  }
}

void WsHub::send_to_handset(const std::string& handset_id, const OutboundText& message, WakeList* wakes) {
  send_to_handset_except(handset_id, std::nullopt, message, wakes);
}

void WsHub::send_to_handset_except(const std::string& handset_id, const std::optional<ClientId>& except,
                                   const OutboundText& message, WakeList* wakes) {
  std::vector<ClientId> snapshot = clients_of(handset_id);
  for (const ClientId& id : snapshot) {
    if (except && *except == id) continue;
    enqueue_for_client(id, message, wakes);
  }
}

bool WsHub::is_registered(const ClientId& client) const { return clients_->contains(client); }

std::optional<std::string> WsHub::handset_of(const ClientId& client) const { return client_handsets_->get(client); }

std::vector<ClientId> WsHub::clients_of(const std::string& handset_id) const {
  return handset_clients_->read(handset_id, [](const ClientSet* set) {
    return set ? std::vector<ClientId>(set->begin(), set->end()) : std::vector<ClientId>{};
  });
}

size_t WsHub::attached_count(const std::string& handset_id) const {
  return handset_clients_->read(handset_id, [](const ClientSet* set) { return set ? set->size() : size_t{0}; });
}

bool WsHub::has_handset(const std::string& handset_id) const { return handset_clients_->contains(handset_id); }

size_t WsHub::client_count() const { return clients_->size(); }

}  // namespace pelmora::ws::hub

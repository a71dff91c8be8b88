// What the command handlers of one controller connection work with: a copy
// of the connector, the connector's session store, and the connection's
// own id, session token, subscription set and reply path.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connectors/tcp/connector.h"
#include "connectors/tcp/session_store.h"
#include "connectors/tcp/writer.h"

namespace pelmora::connectors::tcp {

struct ConnectionContext {
  TcpConnector connector;
  std::shared_ptr<SessionStore> store;
  std::string connection_id;  // random version-4 UUID
  std::optional<std::string> session_token;
  std::shared_ptr<SubscriptionSet> subscriptions;
  WriterHandle writer;
};

// A random version-4 UUID in its 36-character lower-case form (OS randomness).
std::string random_uuid_text();

}  // namespace pelmora::connectors::tcp

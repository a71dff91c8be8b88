// The shared state every admin route receives: the effective settings, the
// bearer sessions, the per-address login rate limiter, the lock that
// serialises replacements of the gateway's project and configuration, and
// the pools that carry blocking work. All of it but the pools is used on
// the one I/O thread only.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "admin/auth/bearer_sessions.h"
#include "admin/auth/login_limiter.h"
#include "admin/blocking_pool.h"
#include "admin/settings.h"

namespace pelmora::admin {

// The replacement lock: a channel holding one token. A turn takes the token
// and puts it back when it ends; whoever waits receives it in the order they
// asked.
using ReplacementLock = boost::asio::experimental::channel<void(boost::system::error_code)>;

struct AppState {
  std::shared_ptr<const AdminConfig> config;
  std::shared_ptr<BearerSessions> sessions;
  std::shared_ptr<LoginRateLimiter> login_limiter;
  // Guards no data; held by a project upload or a gateway configuration
  // replacement from its swap to its commit or rollback (see
  // take_replacement_turn).
  std::shared_ptr<ReplacementLock> replacement_lock;
  std::shared_ptr<BlockingPools> pools;
};

// A fresh state around the finished settings, for the I/O thread's executor.
AppState make_app_state(AdminConfig config, std::shared_ptr<BlockingPools> pools,
                        const boost::asio::any_io_executor& executor);

}  // namespace pelmora::admin

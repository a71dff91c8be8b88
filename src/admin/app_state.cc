#include "admin/app_state.h"

#include <boost/asio/system_executor.hpp>

namespace pelmora::admin {

AppState make_app_state(AdminConfig config, std::shared_ptr<BlockingPools> pools) {
  AppState s;
  s.config = std::make_shared<const AdminConfig>(std::move(config));
  s.sessions = std::make_shared<BearerSessions>();
  s.login_limiter = std::make_shared<LoginRateLimiter>();
  // Made before the I/O thread's context exists; a wait completes on the
  // waiter's own executor all the same.
  s.replacement_lock = std::make_shared<ReplacementLock>(boost::asio::system_executor(), 1);
  s.replacement_lock->try_send(boost::system::error_code());
  s.pools = std::move(pools);
  return s;
}

}  // namespace pelmora::admin

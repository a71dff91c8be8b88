#include "admin/app_state.h"

namespace pelmora::admin {

// Each part sits behind a shared_ptr, so every copy of AppState handed to a route shares one
// session table, one limiter and one lock.
AppState make_app_state(AdminConfig config, std::shared_ptr<BlockingPools> pools,
                        const boost::asio::any_io_executor& executor) {
  AppState s;
  s.config = std::make_shared<const AdminConfig>(std::move(config));
  s.sessions = std::make_shared<BearerSessions>();
  s.login_limiter = std::make_shared<LoginRateLimiter>();
  s.replacement_lock = std::make_shared<ReplacementLock>(executor, 1);
  // Puts the single token into the channel, which holds at most one, so the first replacement turn
  // can take it without waiting.
  s.replacement_lock->try_send(boost::system::error_code());
  s.pools = std::move(pools);
  return s;
}

}  // namespace pelmora::admin

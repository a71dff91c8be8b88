#include "connectors/tcp/session_store.h"

#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/tcp/log_target.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_session_gc(std::shared_ptr<SessionStore> store, Clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto sessions = co_await store->lock();
    sweep_expired_sessions(*sessions, Clock::now());
  }
}

}  // namespace

Clock::time_point session_expires_at(Clock::time_point now, uint64_t ttl_sec) {
  using Secs = std::chrono::seconds;
  auto room = std::chrono::duration_cast<Secs>(Clock::time_point::max() - now).count();
  if (room < 0 || ttl_sec > static_cast<uint64_t>(room)) {
    PLOG_WARN(kLogTarget, "tcp session ttl is too large; expiring session without extending lease",
              logging::field("ttl", ttl_sec));
    return now;
  }
  return now + Secs(static_cast<Secs::rep>(ttl_sec));
}

asio::awaitable<ClaimResult> claim_resume_session(SessionStore& store, const std::string& token,
                                                  const std::string& connection_id, uint64_t ttl_sec) {
  auto sessions = co_await store.lock();
  auto now = Clock::now();
  auto it = sessions->find(token);
  if (it == sessions->end()) co_return ClaimResult{ClaimOutcome::kNotFound, {}};
  TcpSessionEntry& entry = it->second;
  if (entry.owner && *entry.owner != connection_id) co_return ClaimResult{ClaimOutcome::kHeldByOther, {}};
  if (!entry.owner && now >= entry.lease_expiry) {
    sessions->erase(it);
    co_return ClaimResult{ClaimOutcome::kExpired, {}};
  }
  entry.owner = connection_id;
  entry.lease_expiry = session_expires_at(now, ttl_sec);
  co_return ClaimResult{ClaimOutcome::kClaimed, entry.subscriptions};
}

asio::awaitable<bool> create_owned_session(SessionStore& store, const std::string& token,
                                           const std::string& connection_id, uint64_t ttl_sec,
                                           uint64_t max_sessions) {
  auto now = Clock::now();
  auto sessions = co_await store.lock();
  if (sessions->find(token) == sessions->end()) {
    while (sessions->size() >= max_sessions) {
      // A released session is only kept for a possible resume; a held one
      // is in use and never goes.
      auto closest = sessions->end();
      for (auto it = sessions->begin(); it != sessions->end(); ++it) {
        if (!it->second.owner && (closest == sessions->end() || it->second.lease_expiry < closest->second.lease_expiry))
          closest = it;
      }
      if (closest == sessions->end()) co_return false;
      PLOG_DEBUG(kLogTarget, "tcp session limit reached; dropping the released session closest to expiry",
                 logging::field("limit", max_sessions));
      sessions->erase(closest);
    }
  }
  (*sessions)[token] = TcpSessionEntry{session_expires_at(now, ttl_sec), {}, connection_id};
  co_return true;
}

asio::awaitable<handset::StringSet> session_snapshot(SubscriptionSet& subscriptions) {
  auto set = co_await subscriptions.lock();
  co_return *set;
}

asio::awaitable<bool> refresh_session(SessionStore& store, const std::string& token, const std::string& connection_id,
                                      SubscriptionSet& subscriptions, uint64_t ttl_sec) {
  handset::StringSet copy = co_await session_snapshot(subscriptions);
  auto sessions = co_await store.lock();
  auto it = sessions->find(token);
  if (it == sessions->end() || it->second.owner != connection_id) co_return false;
  it->second.subscriptions = std::move(copy);
  it->second.lease_expiry = session_expires_at(Clock::now(), ttl_sec);
  co_return true;
}

asio::awaitable<void> release_session(SessionStore& store, const std::string& token, const std::string& connection_id,
                                      SubscriptionSet& subscriptions, uint64_t ttl_sec) {
  handset::StringSet copy = co_await session_snapshot(subscriptions);
  auto sessions = co_await store.lock();
  auto it = sessions->find(token);
  if (it == sessions->end() || it->second.owner != connection_id) co_return;
  it->second.subscriptions = std::move(copy);
  it->second.owner.reset();
  it->second.lease_expiry = session_expires_at(Clock::now(), ttl_sec);
}

size_t sweep_expired_sessions(SessionMap& sessions, Clock::time_point now) {
  return std::erase_if(sessions, [now](const auto& kv) { return !kv.second.owner && kv.second.lease_expiry <= now; });
}

void spawn_session_gc(const asio::any_io_executor& executor, std::shared_ptr<SessionStore> store,
                      Clock::duration interval) {
  auto body = run_session_gc(std::move(store), interval);
  asio::co_spawn(asio::make_strand(executor), std::move(body), asio::detached);
}

}  // namespace pelmora::connectors::tcp

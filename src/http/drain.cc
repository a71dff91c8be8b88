#include "http/drain.h"

#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora::http {

std::uint64_t Drain::join(std::weak_ptr<Member> member) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  members_.emplace(id, std::move(member));
  return id;
}

void Drain::leave(std::uint64_t id) {
  std::lock_guard lock(mu_);
  members_.erase(id);
}

std::size_t Drain::size() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

void Drain::start() {
  if (draining_.exchange(true)) return;
  std::vector<std::shared_ptr<Member>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : members_)
      if (auto m = weak.lock()) live.push_back(std::move(m));
  }
  for (auto& m : live) m->close_if_idle();
}

boost::asio::awaitable<void> Drain::wait() {
  // Only ever waited for during shutdown: a short poll is simpler than a
  // wake-up crossing every connection's strand.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (size() > 0) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace pelmora::http

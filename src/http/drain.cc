#include "http/drain.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora::http {

void Drain::leave(Member* member) {
  members_.erase(member);
  if (members_.empty() && waiter_) waiter_->cancel();
}

void Drain::start() {
  if (draining_) return;
  draining_ = true;
  // A close only schedules the member's end, yet the set is not walked
  // while anything may change it.
  std::vector<Member*> members(members_.begin(), members_.end());
  for (Member* m : members) m->close_if_idle();
}

boost::asio::awaitable<void> Drain::wait() {
  boost::asio::steady_timer last_left(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
  waiter_ = &last_left;
  // Also when the frame goes unfinished with its context.
  struct Forget {
    boost::asio::steady_timer*& waiter;
    ~Forget() { waiter = nullptr; }
  } forget{waiter_};
  while (!members_.empty()) co_await last_left.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace pelmora::http

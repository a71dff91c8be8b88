// A one-way boolean watch cell: false at creation, set to true once by its
// sender. Receivers (copies share the cell) can test it or wait for it; the
// wait takes nothing, so it can be raced against other events.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace pelmora::bus {

namespace detail {
struct SignalState;
}

class SignalReceiver;

class SignalSender {
 public:
  SignalSender() = default;
  SignalSender(SignalSender&&) noexcept = default;
  SignalSender& operator=(SignalSender&& o) noexcept;
  SignalSender(const SignalSender&) = delete;
  SignalSender& operator=(const SignalSender&) = delete;
  // Dropping the sender without set() wakes waiters too (they see false).
  ~SignalSender();

  // Sets the cell to true and wakes every waiter. Later calls change nothing.
  void set();

 private:
  friend std::pair<SignalSender, SignalReceiver> make_signal();
  explicit SignalSender(std::shared_ptr<detail::SignalState> s) : s_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::SignalState> s_;
};

class SignalReceiver {
 public:
  SignalReceiver() = default;

  bool is_set() const;
  // Completes at once when set (true) or when the sender is gone unset
  // (false); otherwise when one of these happens.
  boost::asio::awaitable<bool> wait() const;

 private:
  friend std::pair<SignalSender, SignalReceiver> make_signal();
  explicit SignalReceiver(std::shared_ptr<detail::SignalState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::SignalState> s_;
};

std::pair<SignalSender, SignalReceiver> make_signal();

}  // namespace pelmora::bus

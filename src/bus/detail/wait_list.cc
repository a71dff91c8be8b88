/*
 * Implements the waits of the bus primitives as one-shot nodes that a WaitList holds until they
 * are notified, cancelled or timed out. wait() wraps the coroutine's completion handler in a
 * HandlerNode and checks ready() under the owner's mutex. It then either completes at once or
 * links the node and arms an optional timer and a cancellation handler. The three outcomes race on
 * the node's atomic done flag, so only the winner calls finish, which posts the handler to the
 * waiter's executor. Nodes keep only a weak reference to the owner.
 */
#include "bus/detail/wait_list.h"

#include <atomic>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora::bus::detail {

using boost::system::error_code;

struct WaitNode {
  virtual ~WaitNode() = default;

  // Posts the waiter's completion; called once, by whoever set `done`.
  virtual void finish(error_code ec, WaitStatus status) = 0;

  // Cancellation or time-out: wins only when no notification came first.
  void abandon(error_code ec, WaitStatus status) {
    // The first to set done wins; if a notification already won, this cancellation or timeout does
    // nothing.
    if (done.exchange(true)) return;
    if (auto o = owner.lock()) {
      std::lock_guard lock(o->mu);
      // linked is false when notify_one already popped the node, and erasing then would use a
      // stale iterator.
      if (linked) {
        list->nodes_.erase(it);
        linked = false;
      }
    }
    // A timeout comes from the timer itself, so only cancellation has to stop it.
    if (timer && status != WaitStatus::kTimedOut) timer->cancel();
    finish(ec, status);
  }

  std::atomic<bool> done{false};
  // Guarded by the owner's mutex.
  bool linked = false;
  std::list<std::shared_ptr<WaitNode>>::iterator it;
  std::weak_ptr<WaitOwner> owner;
  WaitList* list = nullptr;  // lives in the owner
  std::unique_ptr<boost::asio::steady_timer> timer;
};

namespace {

template <class Handler>
struct HandlerNode final : WaitNode {
  HandlerNode(Handler h, boost::asio::any_io_executor ex)
      : handler(std::move(h)),
        work(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}

  void finish(error_code ec, WaitStatus status) override {
    // The tracked executor kept the context from running out of work while waiting; moving it into
    // a local ends that claim after this post.
    auto ex = std::move(work);
    boost::asio::post(ex, [h = std::move(handler), ec, status]() mutable { std::move(h)(ec, status); });
  }

  Handler handler;
  boost::asio::any_io_executor work;
};

struct CancelHandler {
  std::shared_ptr<WaitNode> node;
  void operator()(boost::asio::cancellation_type_t) {
    // operation_aborted, not the status, makes the awaiting coroutine throw.
    node->abandon(boost::asio::error::operation_aborted, WaitStatus::kNotified);
  }
};

}  // namespace

bool WaitList::notify_one() {
  while (!nodes_.empty()) {
    // The node is popped before done is checked, so a node abandoned meanwhile is dropped and the
    // next one tried.
    std::shared_ptr<WaitNode> node = std::move(nodes_.front());
    nodes_.pop_front();
    node->linked = false;
    if (node->done.exchange(true)) continue;  // cancelled or timed out meanwhile
    if (node->timer) node->timer->cancel();
    node->finish({}, WaitStatus::kNotified);
    return true;
  }
  return false;
}

void WaitList::notify_all() {
  while (notify_one()) {
  }
}

struct Waiting {
  static void link(WaitList& list, const std::shared_ptr<WaitNode>& node) {
    list.nodes_.push_back(node);
    // The iterator stays valid until erased, since std::list never moves other elements; abandon
    // erases through it.
    node->it = std::prev(list.nodes_.end());
    node->linked = true;
  }
};

boost::asio::awaitable<WaitStatus> wait(std::shared_ptr<WaitOwner> owner, WaitList& list,
                                        std::function<bool()> ready,
                                        std::optional<std::chrono::steady_clock::duration> timeout) {
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    auto node = std::make_shared<HandlerNode<Handler>>(std::move(handler), ex);

    std::lock_guard lock(owner->mu);
    // Checked under the owner's mutex, so no notification can slip between this check and the
    // linking of the node.
    if (ready()) {
      // No race is possible here, because the node is not yet reachable from the list, a timer or
      // the slot.
      node->done = true;
      node->finish({}, WaitStatus::kNotified);
      return;
    }
    node->owner = owner;
    node->list = &list;
    Waiting::link(list, node);
    if (timeout) {
      // The timer's handler holds the node by shared_ptr, keeping it alive until the timer
      // completes.
      node->timer = std::make_unique<boost::asio::steady_timer>(ex, *timeout);
      node->timer->async_wait([node](error_code ec) {
        // A timer cancelled by notification or cancellation reports an error and does nothing.
        if (!ec) node->abandon({}, WaitStatus::kTimedOut);
      });
    }
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{node});
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(error_code, WaitStatus)>(
      initiate, boost::asio::use_awaitable);
}

}  // namespace pelmora::bus::detail

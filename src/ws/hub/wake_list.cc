#include "ws/hub/wake_list.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "logging/run_guard.h"
#include "ws/hub/log_target.h"

namespace pelmora::ws::hub {

namespace {

// A writer that throws while it runs here ends its own work only; the
// others are still woken.
void wake_each(std::span<const std::shared_ptr<bus::Doorbell>> doorbells) {
  for (const auto& doorbell : doorbells) {
    try {
      doorbell->wake(bus::Doorbell::Wake::kNow);
    } catch (...) {
      logging::log_exception(kLogTarget, "panel wake-up failed", std::current_exception());
    }
  }
}

std::function<void()>& spread_call() {
  static std::function<void()> call;
  return call;
}

}  // namespace

void WakeList::set_spread_call(std::function<void()> call) { spread_call() = std::move(call); }

void WakeList::call_spread() {
  if (spread_call()) spread_call()();
}

void WakeList::wake_all(const boost::asio::any_io_executor& spread, size_t messages_each) {
  const size_t per_chunk = std::max<size_t>(1, kPerThread / std::max<size_t>(1, messages_each));
  // Chunks leave first, so other threads work while this one does its own.
  for (size_t begin = per_chunk; begin < sleeping_.size(); begin += per_chunk) {
    const size_t end = std::min(sleeping_.size(), begin + per_chunk);
    std::vector<std::shared_ptr<bus::Doorbell>> chunk(std::make_move_iterator(sleeping_.begin() + begin),
                                                 std::make_move_iterator(sleeping_.begin() + end));
    boost::asio::post(spread, [chunk = std::move(chunk)] { wake_each(chunk); });
  }
  if (sleeping_.size() > per_chunk) call_spread();
  wake_each(std::span(sleeping_).first(std::min(sleeping_.size(), per_chunk)));
  // The list keeps its room for the next fan-out.
  sleeping_.clear();
}

}  // namespace pelmora::ws::hub

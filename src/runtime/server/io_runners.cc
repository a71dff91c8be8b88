#include "runtime/server/io_runners.h"

#include <string_view>

#include "logging/run_guard.h"
#include "runtime/log_target.h"

namespace pelmora::runtime::server {

IoRunners::IoRunners(boost::asio::io_context& ioc, unsigned threads) : ioc_(ioc) {
  for (unsigned i = 1; i < threads; ++i) helpers_.emplace_back([this] { help(); });
}

IoRunners::~IoRunners() { release_helpers(); }

void IoRunners::release_helpers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wanted_cv_.notify_all();
  for (auto& t : helpers_) t.join();
  helpers_.clear();
}

void IoRunners::call() {
  if (helpers_.empty()) return;
  // Helpers already in see the later time; only sleeping ones need a wake.
  // (Sequentially consistent: a helper that is about to sleep either counts
  // itself waiting before this looks, or sees the new time.)
  wanted_until_.store((Clock::now() + kLinger).time_since_epoch().count());
  if (waiting_.load() == 0) return;
  std::lock_guard lock(mu_);
  wanted_cv_.notify_all();
}

void IoRunners::run() {
  logging::run_guarded(ioc_, kLogTarget);
  release_helpers();
}

void IoRunners::help() {
  auto wanted = [this] { return Clock::now().time_since_epoch().count() < wanted_until_.load(); };
  for (;;) {
    {
      std::unique_lock lock(mu_);
      waiting_.fetch_add(1);
      wanted_cv_.wait(lock, [&] { return stopping_ || wanted(); });
      waiting_.fetch_sub(1);
      if (stopping_) return;
    }
    while (!ioc_.stopped() && wanted()) {
      logging::step_guarded(kLogTarget, [&] { return ioc_.run_one_for(kLinger); });
    }
    if (ioc_.stopped()) return;
  }
}

}  // namespace pelmora::runtime::server

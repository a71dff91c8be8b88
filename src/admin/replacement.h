// What project uploads and gateway configuration replacements share: their
// turn under the replacement lock, which each holds from its swap to its
// commit or rollback, and the sequence run in that turn once the new
// version is in place (restart, then commit or rollback). So every
// acknowledged replacement stays in place until the next one, and a failed
// one puts back exactly what it replaced.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "admin/app_error.h"
#include "admin/settings.h"
#include "admin/client_presence.h"
#include "admin/app_state.h"
#include "common/error.h"

namespace pelmora::admin {

// A turn under the replacement lock; the next waiter's turn begins when it
// goes.
class ReplacementTurn {
 public:
  explicit ReplacementTurn(std::shared_ptr<ReplacementLock> lock) : lock_(std::move(lock)) {}
  ReplacementTurn(ReplacementTurn&& o) noexcept = default;
  ReplacementTurn& operator=(ReplacementTurn&&) = delete;
  ~ReplacementTurn() {
    if (lock_) lock_->try_send(boost::system::error_code());
  }

 private:
  std::shared_ptr<ReplacementLock> lock_;
};

// Waits, in the order of asking and without polling, for the replacement
// lock. When it is granted but the client has gone meanwhile, the lock is
// let go again and the answer is 503: nothing may be replaced for nobody.
// Coroutine: `client` must outlive the call.
boost::asio::awaitable<std::variant<ReplacementTurn, AppError>> take_replacement_turn(AppState state,
                                                                                      const ClientPresence& client);

// An installed new version, finished by exactly one of commit and rollback;
// dropped unfinished (the request ended on the way), it rolls back.
class Activation {
 public:
  Activation(std::function<Status()> commit, std::function<Status()> rollback)
      : commit_(std::move(commit)), rollback_(std::move(rollback)) {}
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;
  ~Activation();

  Status commit();
  Status rollback();

 private:
  std::function<Status()> commit_;
  std::function<Status()> rollback_;
  bool finished_ = false;
};

// For the activation records of the storage layer.
template <class Record>
std::shared_ptr<Activation> make_activation(Record record) {
  auto r = std::make_shared<Record>(std::move(record));
  return std::make_shared<Activation>([r] { return std::move(*r).commit(); },
                                      [r] { return std::move(*r).rollback(); });
}

// Runs the restart command with the new version in place, then, on the
// blocking pool, commits it when the restart succeeded or rolls it back
// when it failed. `what` ("project" or "config") begins the messages of a
// failed rollback and of lost jobs. Nothing on success. Coroutine: pass
// named values.
boost::asio::awaitable<std::optional<AppError>> restart_then_settle(AppState state,
                                                                    std::shared_ptr<Activation> activation,
                                                                    std::optional<RestartCommand> cmd,
                                                                    std::chrono::milliseconds limit, std::string what);

}  // namespace pelmora::admin

// The bearer tokens pelmora-admin has issued, each with its issue instant.
// A token is live for an hour; the table lives in memory only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace pelmora::admin {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kSessionLifetime{3600};
inline constexpr std::chrono::seconds kPrunePeriod{300};

// True while now lies less than the lifetime after the issue, or before it.
bool session_is_live(Clock::time_point issued, Clock::time_point now);

// Token text to issue instant.
class BearerSessions {
 public:
  std::optional<Clock::time_point> find(const std::string& token) const;
  // Removes the token when it is still there and still not live at `now`.
  void remove_if_expired(const std::string& token, Clock::time_point now);
  // Prunes what is dead at `issued`, then inserts the token.
  void insert(const std::string& token, Clock::time_point issued);
  void remove(const std::string& token);
  void prune(Clock::time_point now);

 private:
  std::map<std::string, Clock::time_point, std::less<>> sessions_;
};

}  // namespace pelmora::admin

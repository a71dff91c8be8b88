/*
 * Keeps issued tokens in an ordered map from token to issue time. Liveness is always judged
 * against a now the caller passes in. Dead entries leave on insert, on prune, or when the
 * middleware finds one expired.
 */
#include "admin/auth/bearer_sessions.h"

namespace pelmora::admin {

bool session_is_live(Clock::time_point issued, Clock::time_point now) {
  // A reading earlier than the issue instant counts as live, not expired.
  if (now < issued) return true;
  return now - issued < kSessionLifetime;
}

std::optional<Clock::time_point> BearerSessions::find(const std::string& token) const {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void BearerSessions::remove_if_expired(const std::string& token, Clock::time_point now) {
  auto it = sessions_.find(token);
  if (it != sessions_.end() && !session_is_live(it->second, now)) sessions_.erase(it);
}

void BearerSessions::insert(const std::string& token, Clock::time_point issued) {
  // Sweeping on each insert keeps dead tokens from piling up between the periodic prunes.
  std::erase_if(sessions_, [&](const auto& kv) { return !session_is_live(kv.second, issued); });
  sessions_[token] = issued;
}

void BearerSessions::remove(const std::string& token) {
  sessions_.erase(token);
}

void BearerSessions::prune(Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& kv) { return !session_is_live(kv.second, now); });
}

}  // namespace pelmora::admin

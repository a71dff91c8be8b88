/*
 * Answers a hello line. A "resume" token that the store lets this connection claim restores that
 * session and its subscriptions. Otherwise the connection keeps the token it already holds, or
 * gets a fresh UUID, registered with the store under the connector's TTL and session limit. The
 * reply names the token and TTL. Logs show the token only redacted.
 */
#include <string>
#include <utility>

#include "common/uuid.h"
#include "connectors/tcp/log_target.h"
#include "connectors/tcp/session.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using json::Json;

namespace {

// The reply keeps its fields in this order: type, session, ttl, resumed.
std::string hello_line(const std::string& token, uint64_t ttl, bool resumed) {
  // Built by hand to fix the field order; json::dump quotes and escapes the token. Example: token
  // "abc", ttl 120, new gives {"type":"hello","session":"abc","ttl":120}.
  std::string out = "{\"type\":\"hello\",\"session\":";
  out += json::dump(Json(token));
  out += ",\"ttl\":";
  out += std::to_string(ttl);
  if (resumed) out += ",\"resumed\":true";
  out += "}";
  return out;
}

// Accepts "resume":"tok" or "resume":{"session":"tok"}; any other shape counts as no resume
// request.
std::optional<std::string> resume_token(const Json& message) {
  auto it = message.find("resume");
  if (it == message.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto s = it->find("session");
    if (s != it->end() && s->is_string()) return s->get<std::string>();
  }
  return std::nullopt;
}

// A session token lets its holder resume that session: logs show only its
// first eight characters, enough to tell sessions apart.
std::string redacted(const std::string& token) { return token.substr(0, 8) + "..."; }

std::string redacted_in(std::string text, const std::string& token) {
  // An empty token would match at every position, so the text is returned unchanged.
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), redacted(token));
  return text;
}

}  // namespace

asio::awaitable<Status> Session::hello(const Json& message) {
  const uint64_t ttl = connector_.session_ttl_sec;
  bool resumed = false;
  if (auto token = resume_token(message)) {
    // The claim is made under this connection's id and renews the session for ttl seconds.
    ClaimResult claim = store_->claim(*token, id_, ttl);
    switch (claim.outcome) {
      case ClaimOutcome::kClaimed:
        // Moving to another session releases the one held so far, so it
        // does not stay claimed by this connection for ever.
        if (token_ && *token_ != *token) release_session();
        token_ = *token;
        subscriptions_ = std::move(claim.subscriptions);
        resumed = true;
        break;
      // Each outcome other than kClaimed falls through to the new-session path below; only the log
      // level differs.
      case ClaimOutcome::kNotFound:
        PLOG_DEBUG(kLogTarget, "tcp resume token not found; issuing new session", logging::field("session", redacted(*token)));
        break;
      case ClaimOutcome::kExpired:
        PLOG_INFO(kLogTarget, "tcp resume token expired; issuing new session", logging::field("session", redacted(*token)));
        break;
      case ClaimOutcome::kHeldByOther:
        PLOG_WARN(kLogTarget, "tcp resume token already claimed; issuing new session",
                  logging::field("session", redacted(*token)));
        break;
    }
  }
  if (!resumed) {
    // A connection that already holds a token registers that same token again. Only a first hello
    // draws a fresh UUID, and failing to draw one ends the connection.
    Result<std::string> token = token_ ? Result<std::string>(*token_) : uuid::random_v4();
    if (!token.ok()) co_return std::move(token).error();
    // When the store refuses, the connection keeps its state and gets a "session-limit" error.
    // hello returns that reply's status, so the connection goes on if the error could be queued.
    if (!store_->create(*token, id_, ttl, connector_.max_sessions)) {
      PLOG_WARN(kLogTarget, "tcp session limit reached and every session is held; refusing hello",
                logging::field("limit", connector_.max_sessions));
      co_return co_await send_error("session-limit");
    }
    token_ = std::move(token).value();
  }
  const std::string line = hello_line(*token_, ttl, resumed);
  // Logging follows the send, so a failed queue returns the error, ends the connection and logs
  // nothing.
  if (Status st = co_await out_.send_reply(line + '\n'); !st.ok()) co_return st;
  PLOG_INFO(kLogTarget, resumed ? "tcp hello resumed" : "tcp hello new", logging::field("session", redacted(*token_)));
  PLOG_DEBUG(kLogTarget, resumed ? "tcp write hello resumed" : "tcp write hello new",
             logging::field("payload", redacted_in(line, *token_)));
  co_return Status::success();
}

}  // namespace pelmora::connectors::tcp

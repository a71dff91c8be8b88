#include <string>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "connectors/tcp/commands.h"
#include "connectors/tcp/log_target.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using json::Json;

namespace {

// The reply keeps its fields in this order: type, session, ttl, resumed.
OutboundFrame hello_line(const std::string& token, uint64_t ttl, bool resumed) {
  OutboundFrame out = "{\"type\":\"hello\",\"session\":";
  out += json::dump(Json(token));
  out += ",\"ttl\":";
  out += std::to_string(ttl);
  if (resumed) out += ",\"resumed\":true";
  out += "}\n";
  return out;
}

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
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), redacted(token));
  return text;
}

asio::awaitable<Status> emit_hello(ConnectionContext& ctx, bool resumed) {
  const std::string& token = *ctx.session_token;
  OutboundFrame line = hello_line(token, ctx.connector.session_ttl_sec, resumed);
  std::string payload = redacted_in(line.substr(0, line.size() - 1), token);
  Status st = co_await ctx.writer.send_reply_frame(std::move(line));
  if (!st.ok()) co_return st;
  if (resumed) {
    PLOG_INFO(kLogTarget, "tcp hello resumed", logging::field("session", redacted(token)));
    PLOG_DEBUG(kLogTarget, "tcp write hello resumed", logging::field("payload", payload));
  } else {
    PLOG_INFO(kLogTarget, "tcp hello new", logging::field("session", redacted(token)));
    PLOG_DEBUG(kLogTarget, "tcp write hello new", logging::field("payload", payload));
  }
  co_return Status::success();
}

}  // namespace

std::string random_uuid_text() {
  boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

asio::awaitable<Status> handle_hello(ConnectionContext& ctx, const Json& message) {
  SessionStore& store = *ctx.store;
  const uint64_t ttl = ctx.connector.session_ttl_sec;
  if (auto token = resume_token(message)) {
    ClaimResult claim = co_await claim_resume_session(store, *token, ctx.connection_id, ttl);
    switch (claim.outcome) {
      case ClaimOutcome::kClaimed: {
        // Moving to another session releases the one held so far, so it
        // does not stay claimed by this connection for ever.
        if (ctx.session_token && *ctx.session_token != *token) {
          co_await release_session(store, *ctx.session_token, ctx.connection_id, *ctx.subscriptions, ttl);
        }
        ctx.session_token = *token;
        {
          auto set = co_await ctx.subscriptions->lock();
          *set = std::move(claim.subscriptions);
        }
        co_return co_await emit_hello(ctx, true);
      }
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
  std::string token = ctx.session_token ? *ctx.session_token : random_uuid_text();
  if (!co_await create_owned_session(store, token, ctx.connection_id, ttl, ctx.connector.max_sessions)) {
    PLOG_WARN(kLogTarget, "tcp session limit reached and every session is held; refusing hello",
              logging::field("limit", ctx.connector.max_sessions));
    co_return co_await write_error_line(ctx.writer, "session-limit");
  }
  ctx.session_token = std::move(token);
  co_return co_await emit_hello(ctx, false);
}

}  // namespace pelmora::connectors::tcp

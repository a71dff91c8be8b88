/*
 * Handlers that read and replace the gateway configuration and show or change the admin settings.
 * get_config reads the gateway file on the blocking pool. put_config validates the value, requires
 * a restart command, takes the replacement turn, writes the file as an activation and hands it to
 * restart_then_settle. get_admin_config reports effective settings without the secret hash, and
 * put_admin_config rewrites the admin configuration file with a bcrypt hash on the
 * admin_config_writes pool.
 */
#include "admin/config_routes.h"

#include "admin/json_reply.h"
#include "admin/replacement.h"
#include "admin/restart_runner.h"
#include "admin/auth/bcrypt.h"
#include "admin/storage/files.h"
#include "common/file.h"
#include "common/file_info.h"
#include "common/text.h"
#include "config/connector_config.h"

namespace pelmora::admin {

namespace {

json::Json path_text(const std::string& p) {
  // dump() replaces invalid UTF-8; keep the value itself as given.
  return json::Json(p);
}

// "read json file {path}" / "parse json file {path}" around the cause.
Result<json::Json> read_json_value(const std::string& path) {
  // The read is capped at file::kSettingsLimit and requires UTF-8; duplicate keys are tolerated
  // here, unlike in admin update bodies.
  auto text = file::read_all(path, file::kSettingsLimit, {.utf8 = true});
  if (!text.ok()) return std::move(text).error().context("read json file " + path);
  auto value = json::parse(*text, {.reject_duplicate_keys = false});
  if (!value.ok()) return std::move(value).error().context("parse json file " + path);
  return value;
}

// An empty object when the file has no metadata; "{path} must contain a
// JSON object" for another value.
Result<json::Json> read_json_object_or_default(const std::string& path) {
  // A missing file yields an empty object, so the first secret change creates the file.
  if (!file::has_metadata(path)) return json::Json::object();
  auto value = read_json_value(path);
  if (!value.ok()) return value;
  if (!value->is_object()) return Error(path + " must contain a JSON object");
  return value;
}

}  // namespace

boost::asio::awaitable<RouteResult> get_config(AppState state) {
  auto value = co_await on_pool(state.pools->blocking, [&] { return read_json_value(state.config->config_path); });
  if (!value.ok()) co_return AppError::internal(std::move(value).error());
  co_return json_response(http::HttpStatus::ok, *value);
}

http::Response get_admin_config(const AppState& state) {
  const AdminConfig& c = *state.config;
  bool has_hash = c.admin_secret_hash.has_value();
  json::Json restart = c.restart_command_display ? json::Json(*c.restart_command_display) : json::Json(nullptr);
  return json_text_response(
      http::HttpStatus::ok,
      ordered_object_text({{"host", json::Json(c.host)},
                           {"port", json::Json(c.port)},
                           {"auth_required", json::Json(has_hash)},
                           {"has_password", json::Json(has_hash && !c.admin_secret_hash->empty())},
                           {"allow_plaintext_public_bind", json::Json(c.allow_plaintext_public_bind)},
                           {"allow_insecure_no_auth", json::Json(c.allow_insecure_no_auth)},
                           {"allow_public_no_auth", json::Json(c.allow_public_no_auth)},
                           {"project_dir", path_text(c.project_dir)},
                           {"config_path", path_text(c.config_path)},
                           {"static_dir", path_text(c.static_dir)},
                           {"restart_cmd", restart}}));
}

std::optional<std::optional<std::string>> admin_config_update_from_json(std::string_view body) {
  // Duplicate keys are refused, so a body with two admin_secret fields counts as wrongly shaped,
  // as does a non-string secret; the caller answers both with 422.
  auto v = json::parse(body, {.reject_duplicate_keys = true});
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto it = v->find("admin_secret");
  if (it == v->end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>(it->get<std::string>());
}

boost::asio::awaitable<RouteResult> put_config(AppState state, json::Json value, std::chrono::milliseconds restart_limit,
                                               const ClientPresence& client) {
  // The gateway's own rules apply; a failure is the client's fault and is answered with 400.
  if (auto checked = config::validate_root_config_value(value); !checked.ok())
    co_return AppError{std::move(checked).error(), 400};
  // This is checked before the lock is taken, so an update with no restart command is refused
  // without waiting for the turn.
  auto required = require_configured_restart(state.config->restart_command, "config update");
  if (auto* e = std::get_if<AppError>(&required)) co_return std::move(*e);
  std::optional<RestartCommand> cmd = std::get<RestartCommand>(std::move(required));

  // If the lock is not obtained or the client has left, nothing is written.
  auto turn = co_await take_replacement_turn(state, client);
  if (auto* e = std::get_if<AppError>(&turn)) co_return std::move(*e);
  // The write runs on the blocking pool; the activation it yields is what restart_then_settle
  // commits or rolls back.
  auto activated = co_await on_pool(state.pools->blocking, [&]() -> Result<std::shared_ptr<Activation>> {
    auto written = storage::activate_write_json(state.config->config_path, value);
    if (!written.ok()) return std::move(written).error();
    return make_activation(std::move(written).value());
  });
  if (!activated.ok()) co_return AppError::internal(std::move(activated).error());
  auto failure =
      co_await restart_then_settle(state, std::move(activated).value(), std::move(cmd), restart_limit, "config");
  if (failure) co_return std::move(*failure);
  co_return message_response("config updated");
}

boost::asio::awaitable<RouteResult> put_admin_config(AppState state, std::optional<std::string> secret) {
  // A secret stored in the file would lose to the one in force at every
  // start: refused rather than answered as done, and nothing is written.
  if (secret && state.config->admin_secret_pinned_by) {
    co_return AppError::conflict("the admin secret in force comes from " + *state.config->admin_secret_pinned_by +
                                 ", which overrides the admin configuration file; change it there");
  }
  // The whole read-hash-write runs on one strand of the hashing pool, so
  // concurrent changes apply one after the other.
  struct Outcome {
    std::optional<AppError> error;
  };
  // The path and secret are moved into the job so that it owns everything it uses on the pool's
  // thread.
  auto job = [path = state.config->config_file, secret = std::move(secret)]() -> Outcome {
    auto object = read_json_object_or_default(path);
    if (!object.ok()) return {AppError::internal(std::move(object).error())};
    json::Json m = std::move(object).value();
    if (secret) {
      // Unicode trimming applies only to valid UTF-8; other bytes are hashed as given. A secret of
      // only spaces, such as "   ", trims to empty and removes admin_secret instead of hashing.
      std::string_view trimmed = text::is_valid_utf8(*secret) ? text::trim_unicode(*secret) : std::string_view(*secret);
      if (trimmed.empty()) {
        m.erase("admin_secret");
      } else {
        auto hash = bcrypt_hash(trimmed);
        if (!hash.ok()) return {AppError::internal(Error("bcrypt hash error: " + hash.error().message()))};
        m["admin_secret"] = *hash;
      }
    }
    // Mode 0600 is used because the file holds the secret's hash.
    if (auto st = storage::atomic_write_json(path, m, 0600); !st.ok()) return {AppError::internal(std::move(st).error())};
    return {};
  };
  // `lost` is set when the job did not complete, which is reported apart from the job's own error.
  auto [lost, outcome] = co_await run_blocking(state.pools->admin_config_writes, std::move(job));
  if (lost) co_return AppError::internal(Error("bcrypt hash join error: " + join_failure_text(lost)));
  if (outcome.error) co_return std::move(*outcome.error);
  co_return message_response("admin config updated, restart admin service to apply");
}

}  // namespace pelmora::admin

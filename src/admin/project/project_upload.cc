/*
 * Handles a project upload from the multipart body to the committed swap. The body is parsed chunk
 * by chunk. The file part's bytes go into a temporary file beside the project directory, and a
 * password part is kept. The archive is then extracted on the blocking pool into a staged tree.
 * Only after that is the replacement turn taken; under it the tree is swapped in, the restart
 * command runs, and restart_then_settle commits or rolls back. UploadReceiver holds the parse
 * state, receive_project_upload drives it and writes its bytes, and extraction_error maps
 * extraction failures to answers.
 */
#include <cstdlib>
#include <tuple>

#include "admin/json_reply.h"
#include "admin/project/multipart.h"
#include "admin/project/mqtt_notice.h"
#include "admin/project/project_routes.h"
#include "admin/replacement.h"
#include "admin/restart_runner.h"
#include "admin/storage/directories.h"
#include "admin/storage/extract.h"
#include "admin/storage/staging.h"
#include "common/text.h"

namespace pelmora::admin {

namespace {

// Cap on the buffered password part, 65536 bytes. A part that would exceed it is flagged and later
// read as empty, so the environment password is used instead.
constexpr std::size_t kPasswordPartLimit = 64 * 1024;

// Receiving state of one upload; the multipart callbacks work on it. The
// file's bytes wait in `pending` until the caller writes them on the pool.
class UploadReceiver {
 public:
  explicit UploadReceiver(std::uint64_t part_limit) : part_limit_(part_limit) {}

  // Stops at the first failure, which take_failure() then gives.
  MultipartParser::Next on_event(const MultipartParser::Event& ev) {
    using Kind = MultipartParser::Event::Kind;
    switch (ev.kind) {
      case Kind::kPartBegin:
        // Every part starts as skipped, and only the names "file" and "password" change that, so
        // any other field's data is ignored. A repeated "file" part resets count_, and its bytes
        // go to the same pending buffer and staged file.
        current_ = Current::kSkip;
        if (ev.part->name == "file") {
          current_ = Current::kFile;
          // This only records the refusal; parsing and writing go on, and the refusal is reported
          // once the whole body is read. A file part without a filename is never refused.
          if (ev.part->filename && !allowed_project_extension(text::ascii_lower(*ev.part->filename))) refused_ = true;
          count_ = 0;
        } else if (ev.part->name == "password") {
          current_ = Current::kPassword;
          password_bytes_.clear();
          password_overflow_ = false;
        }
        return MultipartParser::Next::kContinue;
      case Kind::kData:
        if (current_ == Current::kFile) {
          // count_ is per file part and checked after adding the chunk. With part_limit 100,
          // chunks of 60 and 50 give 110 > 100, so the upload stops with 400 before the second
          // chunk is appended.
          count_ += ev.data.size();
          if (count_ > part_limit_) {
            failure_ = AppError::bad_request("file too large (max 500MB)");
            return MultipartParser::Next::kStop;
          }
          // The bytes are only buffered here, because the callback runs inside parser.feed. The
          // caller writes them on the blocking pool and clears pending after each feed.
          pending.append(ev.data);
        } else if (current_ == Current::kPassword) {
          // The sum is checked before appending, so the buffer never exceeds the limit. A part
          // holding 65000 bytes that gets 1000 more is flagged, and that chunk and all later ones
          // are dropped.
          if (password_bytes_.size() + ev.data.size() > kPasswordPartLimit) password_overflow_ = true;
          else password_bytes_.append(ev.data);
        }
        return MultipartParser::Next::kContinue;
      case Kind::kPartEnd:
        // received_ is set only when a file part reaches its end, so a file part that never ends
        // does not count as a file.
        if (current_ == Current::kFile) received_ = true;
        if (current_ == Current::kPassword) {
          // An unreadable password part counts as an empty one.
          password_ = password_overflow_ ? std::string() : decode_text_part(password_bytes_, ev.part->charset);
          password_bytes_.clear();
        }
        current_ = Current::kSkip;
        return MultipartParser::Next::kContinue;
    }
    // Reached only for an event kind outside the three handled above.
    return MultipartParser::Next::kContinue;
  }

  // Called after every feed. A set failure ends the receive loop at once, so it is taken only
  // once.
  std::optional<AppError> take_failure() { return std::move(failure_); }
  bool refused() const { return refused_; }
  bool received() const { return received_; }
  const std::string& password() const { return password_; }

  // Public so the caller can write and clear it. Between feeds it holds only the file bytes of the
  // last chunk fed.
  std::string pending;

 private:
  enum class Current { kSkip, kFile, kPassword };
  std::uint64_t part_limit_;
  Current current_ = Current::kSkip;
  std::uint64_t count_ = 0;
  bool refused_ = false;
  bool received_ = false;
  std::string password_;
  std::string password_bytes_;
  bool password_overflow_ = false;
  std::optional<AppError> failure_;
};

// A non-empty password part wins and is used untrimmed. Otherwise the environment variable is used
// when it is valid UTF-8 and not blank after Unicode trimming, and it is returned trimmed. An
// empty part with the variable unset gives nullopt, meaning no password.
std::optional<std::string> resolve_password(const std::string& from_part) {
  if (!from_part.empty()) return from_part;
  const char* env = std::getenv("PELMORA_MIVO_PASSWORD");
  if (!env || !text::is_valid_utf8(env)) return std::nullopt;
  std::string_view t = text::trim_unicode(env);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Reads every part into the staged file; the resolved password or the failure.
boost::asio::awaitable<std::variant<std::optional<std::string>, AppError>> receive_project_upload(
    BlockingPools& pools, BodyReader& body, const std::string& boundary, storage::StagedFile& file,
    std::uint64_t part_limit) {
  MultipartParser parser(boundary);
  UploadReceiver receiver(part_limit);
  auto callback = [&receiver](const MultipartParser::Event& ev) { return receiver.on_event(ev); };
  for (;;) {
    // A nullopt chunk means the body has ended. A read error becomes a 500.
    auto chunk = co_await body.next();
    if (!chunk.ok()) co_return AppError::internal(std::move(chunk).error());
    if (!chunk->has_value()) break;
    if (auto st = parser.feed(**chunk, callback); !st.ok()) co_return AppError::internal(std::move(st).error());
    if (auto f = receiver.take_failure()) co_return std::move(*f);
    // Chunks that carried no file bytes skip the hop to the pool.
    if (receiver.pending.empty()) continue;
    // The job captures the receiver by reference. That is sound only because the coroutine waits
    // for it before feeding again, so pending is not touched meanwhile.
    Status written = co_await on_pool(pools.blocking, [&] { return file.write_all(receiver.pending); });
    if (!written.ok()) co_return AppError::internal(std::move(written).error());
    receiver.pending.clear();
  }
  if (auto st = parser.finish(); !st.ok()) co_return AppError::internal(std::move(st).error());
  // Both checks below outrank the password. A refused extension answers 400 even when a file part
  // was fully received.
  std::optional<std::string> password = resolve_password(receiver.password());
  if (receiver.refused()) co_return AppError::bad_request("only .mivo or .zip allowed");
  if (!receiver.received()) co_return AppError::bad_request("file is required");
  co_return password;
}

// The three known kinds carry fixed storage messages as 413 or 400; kOther passes its own error on
// as a 500.
AppError extraction_error(storage::ProjectExtractionError e) {
  using Kind = storage::ProjectExtractionError::Kind;
  switch (e.kind) {
    case Kind::kTooLarge:
      return AppError::payload_too_large(std::string(storage::kTooLargeMessage));
    case Kind::kInvalidPassword:
      return AppError::bad_request(std::string(storage::kInvalidPasswordMessage));
    case Kind::kNoFiles:
      return AppError::bad_request(std::string(storage::kNoFilesMessage));
    case Kind::kOther:
      break;
  }
  return AppError::internal(std::move(e.error));
}

}  // namespace

// Expects a name the caller has already lower-cased, so "X.ZIP" passes only after lowering. A bare
// ".zip" or ".mivo" is allowed.
bool allowed_project_extension(std::string_view lower_name) {
  return (lower_name.size() >= 5 && lower_name.ends_with(".mivo")) ||
         (lower_name.size() >= 4 && lower_name.ends_with(".zip"));
}

boost::asio::awaitable<RouteResult> upload_project(AppState state, BodyReader& body, std::string boundary,
                                                   UploadOptions options, const ClientPresence& client) {
  // This fails before any byte is read: 409 without a restart command, 400 for a blank program.
  auto required = require_configured_restart(state.config->restart_command, "project upload");
  if (auto* e = std::get_if<AppError>(&required)) co_return std::move(*e);
  // Wrapped in an optional because restart_then_settle takes one; here it is always set.
  std::optional<RestartCommand> cmd = std::get<RestartCommand>(std::move(required));
  const std::string project_dir = state.config->project_dir;
  BlockingPools& pools = *state.pools;

  // Receiving and extraction run before the replacement lock is taken, so
  // uploads arrive and unpack side by side into their own staged paths.
  auto staged = co_await on_pool(pools.blocking,
                                 [&] { return storage::tempfile_in_parent(project_dir, storage::kProjectUploadPrefix); });
  // Failing to create the temporary file answers 500 with the body still unread.
  if (!staged.ok()) co_return AppError::internal(std::move(staged).error());

  auto received = co_await receive_project_upload(pools, body, boundary, *staged, options.part_limit);
  if (auto* e = std::get_if<AppError>(&received)) {
    // On any receive failure the staged file is turned into its guard and reset on the pool,
    // discarding the partial archive.
    co_await on_pool(pools.blocking, [&] { std::move(*staged).into_guard().reset(); });
    co_return std::move(*e);
  }
  std::optional<std::string> password = std::get<std::optional<std::string>>(std::move(received));

  // Extraction deletes the archive whatever its outcome.
  auto extract_job = [file = std::move(*staged), project_dir, password]() mutable -> storage::ExtractionResult {
    // The file must be closed before extraction. A close failure is reported as kOther and so
    // becomes a 500.
    if (auto st = file.close(); !st.ok()) return storage::ProjectExtractionError{storage::ProjectExtractionError::Kind::kOther, std::move(st).error()};
    return storage::extract_project_archive(std::move(file).into_guard(), project_dir, password);
  };
  auto [lost, extracted] = co_await run_blocking(pools.blocking, std::move(extract_job));
  // lost is set when the job did not complete on the pool; it becomes a 500 carrying the join
  // failure text.
  if (lost) co_return AppError::internal(Error("unzip join error: " + join_failure_text(lost)));
  if (auto* e = std::get_if<storage::ProjectExtractionError>(&extracted)) co_return extraction_error(std::move(*e));
  storage::StagedPath tree = std::get<storage::StagedPath>(std::move(extracted));

  {
    // The wait starts only after extraction has succeeded. If the client has gone by the time the
    // turn comes, the extracted tree is removed and the 503 returned.
    auto turn = co_await take_replacement_turn(state, client);
    if (auto* e = std::get_if<AppError>(&turn)) {
      co_await on_pool(pools.blocking, [&] { tree.reset(); });
      co_return std::move(*e);
    }
    // The swap and the activation record are made on the pool. The Activation is what
    // restart_then_settle later commits or rolls back.
    auto swapped = co_await on_pool(pools.blocking, [&]() -> Result<std::shared_ptr<Activation>> {
      auto swap = storage::activate_directory_swap(tree.path(), project_dir);
      tree.reset();  // nothing is left there after a swap; a failed one leaves the tree to delete
      if (!swap.ok()) return std::move(swap).error();
      return make_activation(std::move(swap).value());
    });
    if (!swapped.ok()) co_return AppError::internal(std::move(swapped).error());
    // The turn is held through the restart and the settle. It is released when this block ends,
    // including on each early return inside it.
    auto failure = co_await restart_then_settle(state, std::move(swapped).value(), std::move(cmd),
                                                options.restart_limit, "project");
    if (failure) co_return std::move(*failure);
  }

  // After the lock: a slow broker name lookup holds up no other replacement.
  // The notice's failure never fails the upload.
  auto notice_job = [host = state.config->mqtt_host, port = state.config->mqtt_port]() -> bool {
    mqtt_notify_project_uploaded(host, port);
    return true;
  };
  // Both the job's result and any join loss are ignored; the upload is already committed.
  std::ignore = co_await run_blocking(pools.blocking, std::move(notice_job));
  co_return message_response("project uploaded");
}

}  // namespace pelmora::admin

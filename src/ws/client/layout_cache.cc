#include "ws/client/layout_cache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/file.h"
#include "common/json.h"
#include "common/wall_clock.h"

namespace pelmora::ws::client {

namespace asio = boost::asio;

namespace {

// Every entry of the file as its layout answer; none when the file is no
// JSON object.
std::shared_ptr<const LayoutAnswers> render(const std::string& text) {
  // Like the loader: a repeated handset id means the later entry.
  auto root = json::parse(text, {.reject_duplicate_keys = false});
  if (!root.ok() || !root->is_object()) return nullptr;
  auto answers = std::make_shared<LayoutAnswers>();
  for (auto& [id, entry] : root->items()) {
    if (entry.is_object()) {
      auto h = entry.find("handset");
      if (h != entry.end() && h->is_object()) (*h)["handset_id"] = id;
    }
    answers->by_id[id] = Reply::of(entry);
  }
  return answers;
}

}  // namespace

LayoutCache::LayoutCache(std::string path, const asio::thread_pool::executor_type& blocking)
    : kept_(std::make_shared<Kept>(std::move(path))), reader_(blocking) {}

asio::awaitable<std::shared_ptr<const LayoutAnswers>> LayoutCache::current() {
  const Clock::time_point asked = Clock::now();
  // A look at the file's identity, no read: cheap enough for the caller.
  Result<file::FileInfo> now = file::stat_info(kept_->path);
  if (!now.ok()) co_return nullptr;
  if (auto kept = kept_->trusted(*now, asked)) co_return *kept;
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice, and this one holds a reference count.
  auto read = [kept = kept_, asked]() -> asio::awaitable<std::shared_ptr<const LayoutAnswers>> {
    co_return kept->read_if_changed(asked);
  };
  co_return co_await asio::co_spawn(reader_, std::move(read), asio::use_awaitable);
}

asio::awaitable<std::optional<Reply>> LayoutCache::answer(std::string id) {
  std::shared_ptr<const LayoutAnswers> answers = co_await current();
  if (!answers) co_return std::nullopt;
  auto it = answers->by_id.find(id);
  if (it == answers->by_id.end()) co_return std::nullopt;
  co_return it->second;
}

std::optional<std::shared_ptr<const LayoutAnswers>> LayoutCache::Kept::trusted(const file::FileInfo& now,
                                                                                Clock::time_point asked) const {
  std::lock_guard lock(mu);
  if (!identity || !identity->same_identity(now)) return std::nullopt;
  // A racy reading answers only what was asked before it began.
  if (racy_text && read_at < asked) return std::nullopt;
  return answers;
}

std::shared_ptr<const LayoutAnswers> LayoutCache::Kept::read_if_changed(Clock::time_point asked) {
  // The reading before this one in the queue may have been of this file.
  Result<file::FileInfo> now = file::stat_info(path);
  if (!now.ok()) return nullptr;
  if (auto kept = trusted(*now, asked)) return *kept;

  // Taken before the file is opened: what it then holds is at least as new.
  const std::int64_t began_ns = wall_clock::now_ns();
  const Clock::time_point began = Clock::now();
  file::FileInfo opened;
  Result<std::string> text = file::read_all(path, file::kProjectLimit, {.opened = &opened});
  // Nothing kept: a file that cannot be read is looked at again each time.
  if (!text.ok()) return nullptr;
  const bool racy = file::identity_is_racy(opened, began_ns);
  // Only this strand changes what is kept, so it reads it without the lock.
  if (racy_text && identity->same_identity(opened) && *racy_text == *text) {
    std::lock_guard lock(mu);
    read_at = began;
    if (!racy) racy_text.reset();
    return answers;
  }
  std::shared_ptr<const LayoutAnswers> read = render(*text);
  auto bytes = racy ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
  std::lock_guard lock(mu);
  // Kept under the identity of what was read, which a replacement since the
  // look above does not share: the next request reads again.
  identity = opened;
  answers = read;
  read_at = began;
  racy_text = std::move(bytes);
  return read;
}

}  // namespace pelmora::ws::client

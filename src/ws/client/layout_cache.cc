#include "ws/client/layout_cache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/file.h"
#include "common/json.h"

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

bool LayoutCache::Identity::operator==(const Identity& o) const {
  return info.same_file(o.info) && info.size == o.info.size && info.modified_ns == o.info.modified_ns &&
         info.changed_ns == o.info.changed_ns;
}

LayoutCache::LayoutCache(std::string path, const asio::thread_pool::executor_type& blocking)
    : kept_(std::make_shared<Kept>(std::move(path))), reader_(blocking) {}

asio::awaitable<std::shared_ptr<const LayoutAnswers>> LayoutCache::current() {
  // A look at the file's identity, no read: cheap enough for the caller.
  Result<file::FileInfo> now = file::stat_info(kept_->path);
  if (!now.ok()) co_return nullptr;
  if (auto kept = kept_->for_identity(Identity{*now})) co_return *kept;
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice, and this one holds a reference count.
  auto read = [kept = kept_]() -> asio::awaitable<std::shared_ptr<const LayoutAnswers>> {
    co_return kept->read_if_changed();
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

uint64_t LayoutCache::loads() const {
  std::lock_guard lock(kept_->mu);
  return kept_->loads;
}

std::optional<std::shared_ptr<const LayoutAnswers>> LayoutCache::Kept::for_identity(const Identity& now) const {
  std::lock_guard lock(mu);
  if (identity && *identity == now) return answers;
  return std::nullopt;
}

std::shared_ptr<const LayoutAnswers> LayoutCache::Kept::read_if_changed() {
  // The reading before this one in the queue may have been of this file.
  Result<file::FileInfo> now = file::stat_info(path);
  if (!now.ok()) return nullptr;
  if (auto kept = for_identity(Identity{*now})) return *kept;

  file::FileInfo opened;
  Result<std::string> text = file::read_all(path, file::kProjectLimit, {.opened = &opened});
  std::shared_ptr<const LayoutAnswers> read = text.ok() ? render(*text) : nullptr;
  std::lock_guard lock(mu);
  ++loads;
  // Kept under the identity of what was read, which a replacement since the
  // look above does not share: the next request reads again. A file that
  // cannot be read is looked at again each time.
  if (text.ok()) {
    identity = Identity{opened};
    answers = read;
  }
  return read;
}

}  // namespace pelmora::ws::client

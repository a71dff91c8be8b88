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

LayoutCache::LayoutCache(std::string path) : path_(std::move(path)), reader_(blocking_.get_executor()) {}

// A reading under way uses the members: it ends first.
LayoutCache::~LayoutCache() { blocking_.join(); }

asio::awaitable<std::shared_ptr<const LayoutAnswers>> LayoutCache::current() {
  // A look at the file's identity, no read: cheap enough for the caller.
  Result<file::FileInfo> now = file::stat_info(path_);
  if (!now.ok()) co_return nullptr;
  if (auto kept = kept_for(Identity{*now})) co_return *kept;
  co_return co_await asio::co_spawn(
      reader_, [this]() -> asio::awaitable<std::shared_ptr<const LayoutAnswers>> { co_return read_if_changed(); },
      asio::use_awaitable);
}

asio::awaitable<std::optional<Reply>> LayoutCache::answer(std::string id) {
  std::shared_ptr<const LayoutAnswers> answers = co_await current();
  if (!answers) co_return std::nullopt;
  auto it = answers->by_id.find(id);
  if (it == answers->by_id.end()) co_return std::nullopt;
  co_return it->second;
}

uint64_t LayoutCache::loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

std::optional<std::shared_ptr<const LayoutAnswers>> LayoutCache::kept_for(const Identity& now) const {
  std::lock_guard lock(mu_);
  if (kept_.identity && *kept_.identity == now) return kept_.answers;
  return std::nullopt;
}

std::shared_ptr<const LayoutAnswers> LayoutCache::read_if_changed() {
  // The reading before this one in the queue may have been of this file.
  Result<file::FileInfo> now = file::stat_info(path_);
  if (!now.ok()) return nullptr;
  if (auto kept = kept_for(Identity{*now})) return *kept;

  file::FileInfo opened;
  Result<std::string> text = file::read_all(path_, file::kProjectLimit, {.opened = &opened});
  std::shared_ptr<const LayoutAnswers> answers = text.ok() ? render(*text) : nullptr;
  std::lock_guard lock(mu_);
  ++loads_;
  // Kept under the identity of what was read, which a replacement since the
  // look above does not share: the next request reads again. A file that
  // cannot be read is looked at again each time.
  if (text.ok()) kept_ = Snapshot{Identity{opened}, answers};
  return answers;
}

}  // namespace pelmora::ws::client

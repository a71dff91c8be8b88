// LayoutCache: the answers to layout requests, read from "handsets.json"
// and rendered once, off the thread that runs the sessions. The file is read
// and parsed on the gateway's blocking pool, one reading at a time, and its
// answers are kept while the file keeps its identity (statx: device, inode,
// size, modification and change time): a storm of requests after a restart
// renders it once, and a replaced file is what the next request is answered
// from. A reading whose identity was racy (the file changed within a
// timestamp tick of it, so a rewrite may keep the identity) keeps the
// file's bytes, and each later request is answered from a reading begun
// after it came: the file is read again and compared, until a reading
// finds its times older than their granularity.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/file_info.h"
#include "ws/client/reply.h"

namespace pelmora::ws::client {

// One reading of the file: the reply for every handset id it holds,
// "handset_id" set inside an object "handset".
struct LayoutAnswers {
  std::unordered_map<std::string, Reply> by_id;
};

class LayoutCache {
 public:
  // Readings run on `blocking`, which outlives the cache.
  LayoutCache(std::string path, const boost::asio::thread_pool::executor_type& blocking);
  LayoutCache(const LayoutCache&) = delete;
  LayoutCache& operator=(const LayoutCache&) = delete;

  // The reply for `id`; none when the file cannot be read or parsed, its
  // root is no object or it holds no such id.
  boost::asio::awaitable<std::optional<Reply>> answer(std::string id);

  // The file's answers as they are now (null when it has none), read anew
  // only when it changed since the last reading.
  boost::asio::awaitable<std::shared_ptr<const LayoutAnswers>> current();

 private:
  using Clock = std::chrono::steady_clock;
  // Shared with a reading under way, which may outlast the cache.
  struct Kept {
    explicit Kept(std::string p) : path(std::move(p)) {}
    // The answers kept, when they answer a request made at `asked` of the
    // file as it is `now`.
    std::optional<std::shared_ptr<const LayoutAnswers>> trusted(const file::FileInfo& now, Clock::time_point asked) const;
    // On the reader strand: the answers of the file as it is, read if needed.
    std::shared_ptr<const LayoutAnswers> read_if_changed(Clock::time_point asked);

    const std::string path;
    // The pool thread writes what the session thread looks at.
    mutable std::mutex mu;
    std::optional<file::FileInfo> identity;  // of the file last read, or failed to parse
    std::shared_ptr<const LayoutAnswers> answers;
    // When that reading, or the last check of it, began.
    Clock::time_point read_at{};
    std::shared_ptr<const std::string> racy_text;  // its bytes, while its identity is racy
  };

  std::shared_ptr<Kept> kept_;
  // One reading at a time; a request queued behind a reading finds its
  // answers kept when its turn comes.
  boost::asio::strand<boost::asio::thread_pool::executor_type> reader_;
};

}  // namespace pelmora::ws::client

// LayoutCache: the answers to layout requests, read from "handsets.json"
// and rendered once, off the threads that run sessions. The file is read and
// parsed on a blocking thread of the cache's own, one reading at a time, and
// its answers are kept while the file stays the same file with the same
// content (statx: device, inode, size, modification and change time): a storm
// of requests after a restart reads it once, and a replaced file is what the
// next request is answered from. Callers on any thread.
#pragma once

#include <cstdint>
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
  explicit LayoutCache(std::string path);
  ~LayoutCache();
  LayoutCache(const LayoutCache&) = delete;
  LayoutCache& operator=(const LayoutCache&) = delete;

  // The reply for `id`; none when the file cannot be read or parsed, its
  // root is no object or it holds no such id.
  boost::asio::awaitable<std::optional<Reply>> answer(std::string id);

  // The file's answers as they are now (null when it has none), read anew
  // only when it changed since the last reading.
  boost::asio::awaitable<std::shared_ptr<const LayoutAnswers>> current();

  // Readings of the file so far (what a storm of requests must not repeat).
  uint64_t loads() const;

 private:
  struct Identity {
    file::FileInfo info;
    bool operator==(const Identity& o) const;
  };
  struct Snapshot {
    std::optional<Identity> identity;  // of the file last read, or failed to parse
    std::shared_ptr<const LayoutAnswers> answers;
  };

  // The answers kept for `now`, when they are its answers.
  std::optional<std::shared_ptr<const LayoutAnswers>> kept_for(const Identity& now) const;
  // On the reader strand: the answers of the file as it is, read if needed.
  std::shared_ptr<const LayoutAnswers> read_if_changed();

  const std::string path_;
  boost::asio::thread_pool blocking_{1};
  // One reading at a time; a request queued behind a reading finds its
  // answers kept when its turn comes.
  boost::asio::strand<boost::asio::thread_pool::executor_type> reader_;
  mutable std::mutex mu_;
  Snapshot kept_;
  uint64_t loads_ = 0;
};

}  // namespace pelmora::ws::client

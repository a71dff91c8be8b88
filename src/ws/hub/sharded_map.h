// A hash map split into shards, each behind its own read-write lock. Every
// member locks one shard for its lookup or update only; values removed are
// handed back so the caller destroys them after the lock is released.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace pelmora::ws::hub {

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash>;
  static constexpr size_t kShards = 16;

  // Runs f(const V*) under the key's shard read lock (nullptr when absent).
  template <class F>
  auto read(const K& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return f(it == s.map.end() ? nullptr : &it->second);
  }

  // Runs f(Map&) under the key's shard write lock.
  template <class F>
  auto write(const K& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return f(s.map);
  }

  // Sets key = value; returns the previous value.
  std::optional<V> put(const K& key, V value) {
    return write(key, [&](Map& m) -> std::optional<V> {
      auto [it, inserted] = m.try_emplace(key, std::move(value));
      if (inserted) return std::nullopt;
      return std::exchange(it->second, std::move(value));
    });
  }

  std::optional<V> take(const K& key) {
    return write(key, [&](Map& m) -> std::optional<V> {
      auto it = m.find(key);
      if (it == m.end()) return std::nullopt;
      std::optional<V> v(std::move(it->second));
      m.erase(it);
      return v;
    });
  }

  std::optional<V> get(const K& key) const {
    return read(key, [](const V* v) { return v ? std::optional<V>(*v) : std::nullopt; });
  }

  bool contains(const K& key) const {
    return read(key, [](const V* v) { return v != nullptr; });
  }

  // Entries over all shards, one shard locked at a time (not a snapshot).
  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    Map map;
  };

  Shard& shard(const K& key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace pelmora::ws::hub

// What one benchmark run records: when the sender sent each line, and what
// each receiving client got and when. Every line carries a value
// "r<run>m<index>" for one of kLabels labels (label = index % kLabels), so a
// client finds the line of every value it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fanout {

inline constexpr size_t kLabels = 20;

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The sender's side of one run.
struct Schedule {
  Schedule(int run, size_t lines) : marker("r" + std::to_string(run) + "m"), sent_ns(lines) {}
  size_t lines() const { return sent_ns.size(); }
  std::string value(size_t index) const { return marker + std::to_string(index); }

  const std::string marker;
  std::vector<std::atomic<int64_t>> sent_ns;  // 0 until sent
};

// The text of a message that carried one value, split around that value: a
// later run sends the same message with a value of its own.
struct Sample {
  std::string head, tail;
  bool empty() const { return head.empty() && tail.empty(); }
  std::string with_value(const std::string& value) const { return head + value + tail; }
};

enum class ClientState { kConnecting, kReady, kDone, kClosed, kFailed };

// One receiving client; written only by its own thread while the run goes on.
struct ClientRecord {
  explicit ClientRecord(size_t lines) : got(lines, 0) { latency_us.reserve(lines); }

  // A received value: the text right after the marker (digits first).
  void on_value(const Schedule& s, std::string_view digits, int64_t t);
  void set_state(ClientState st) { state.store(st, std::memory_order_release); }

  std::vector<uint8_t> got;
  std::vector<uint32_t> latency_us;
  uint64_t values = 0;
  uint64_t messages = 0;      // messages that carried at least one value
  uint64_t bad_messages = 0;  // did not open, or out of sequence
  uint64_t duplicates = 0;
  int64_t last_ns = 0;
  Sample sample;  // the first message with a value
  std::string error;
  std::atomic<ClientState> state{ClientState::kConnecting};
  std::atomic<uint64_t> progress{0};  // values so far, for the run's watcher
  // Closes the client's socket; set and used on the client's own thread.
  std::function<void()> shutdown;
};

// Finds every value of the run in `text` and records it.
void scan_values(const Schedule& s, std::string_view text, ClientRecord& rec, int64_t t);

struct Summary {
  size_t clients = 0;
  size_t lines = 0;    // sent to each client
  size_t evicted = 0;  // closed by the server before the last line
  size_t failed = 0;   // never got ready
  uint64_t values = 0;
  uint64_t messages = 0;
  uint64_t lost = 0;
  uint64_t coalesced = 0;  // replaced by a later value of the same label
  uint64_t bad_messages = 0;
  uint64_t duplicates = 0;
  double seconds = 0;  // first send to last value received
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double cpu_seconds = 0;
  double cpu_us_per_value = 0;
  Sample sample;
  std::string first_error;
};

// `t0_ns` is the first send; `cpu_seconds` the server's CPU over the run.
Summary summarize(std::vector<std::unique_ptr<ClientRecord>>& clients, int64_t t0_ns,
                  double cpu_seconds);

}  // namespace fanout

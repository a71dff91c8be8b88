/*
 * Records what each client receives and folds every client's record into one summary. scan_values
 * finds each occurrence of the run's marker in a message and hands the text after it to
 * ClientRecord::on_value, which marks that line as got and stores its latency from the Schedule's
 * send time. scan_values also keeps the first such message as a Sample and moves the client to
 * kDone once the last line has arrived. After the run, summarize reads each client's state,
 * counters and got table, splits missing lines into coalesced or lost, and takes latency
 * percentiles over all clients.
 */
#include "fanout/record.h"

#include <algorithm>

namespace fanout {

void ClientRecord::on_value(const Schedule& s, std::string_view digits, int64_t t) {
  // The leading decimal digits are read as the line index; for the text "42,..." the index is 42
  // and n ends at 2.
  size_t index = 0;
  size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') index = index * 10 + (digits[n++] - '0');
  // Text with no digits, or an index at or past the run's line count, is dropped without touching
  // any counter.
  if (n == 0 || index >= got.size()) return;
  if (got[index]) {
    ++duplicates;
    return;
  }
  got[index] = 1;
  ++values;
  const int64_t sent = s.sent_ns[index].load(std::memory_order_relaxed);
  // Latency is stored in whole microseconds; it is 0 when the send time is still unset or is not
  // earlier than the receive time.
  latency_us.push_back(sent > 0 && t > sent ? static_cast<uint32_t>((t - sent) / 1000) : 0);
  last_ns = t;
}

void scan_values(const Schedule& s, std::string_view text, ClientRecord& rec, int64_t t) {
  bool any = false;
  for (size_t pos = text.find(s.marker); pos != std::string_view::npos; pos = text.find(s.marker, pos)) {
    if (rec.sample.empty()) {
      size_t end = pos + s.marker.size();
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      // The sample cuts out the first marker and its digits: "x r3m17 y" gives head "x " and tail
      // " y", so another run's value can be put in their place.
      rec.sample = {std::string(text.substr(0, pos)), std::string(text.substr(end))};
    }
    pos += s.marker.size();
    // At most 12 characters go to on_value, which reads only their leading digits.
    rec.on_value(s, text.substr(pos, 12), t);
    any = true;
  }
  if (any) {
    ++rec.messages;
    // progress is published relaxed so the watcher can read it from another thread without waiting
    // on this client.
    rec.progress.store(rec.values, std::memory_order_relaxed);
  }
  // The client counts as done when the last line arrives, even if earlier lines are still missing.
  if (rec.got.back()) rec.set_state(ClientState::kDone);
}

Summary summarize(std::vector<std::unique_ptr<ClientRecord>>& clients, int64_t t0_ns,
                  double cpu_seconds) {
  Summary sum;
  sum.clients = clients.size();
  sum.lines = clients.empty() ? 0 : clients.front()->got.size();
  std::vector<uint32_t> all;
  int64_t last = t0_ns;
  for (auto& c : clients) {
    const ClientState st = c->state.load();
    // Clients that failed or never got past connecting add no values or latencies; only the first
    // such error is kept.
    if (st == ClientState::kFailed || st == ClientState::kConnecting) {
      ++sum.failed;
      if (sum.first_error.empty()) sum.first_error = c->error;
      continue;
    }
    if (st == ClientState::kClosed) ++sum.evicted;
    sum.values += c->values;
    sum.messages += c->messages;
    sum.bad_messages += c->bad_messages;
    sum.duplicates += c->duplicates;
    last = std::max(last, c->last_ns);
    if (sum.sample.empty()) sum.sample = c->sample;
    all.insert(all.end(), c->latency_us.begin(), c->latency_us.end());
    if (st == ClientState::kClosed) continue;
    // A value not received counts as coalesced when a later value of the
    // same label arrived; otherwise it is lost.
    std::vector<int64_t> latest(kLabels, -1);
    for (size_t i = 0; i < c->got.size(); ++i)
      if (c->got[i]) latest[i % kLabels] = static_cast<int64_t>(i);
    for (size_t i = 0; i < c->got.size(); ++i) {
      if (c->got[i]) continue;
      if (latest[i % kLabels] > static_cast<int64_t>(i))
        ++sum.coalesced;
      else
        ++sum.lost;
    }
  }
  // Elapsed time runs from the first send to the latest last_ns of any counted client; it stays 0
  // when nothing was received.
  sum.seconds = static_cast<double>(last - t0_ns) / 1e9;
  if (sum.seconds > 0) sum.per_second = static_cast<double>(sum.values) / sum.seconds;
  if (!all.empty()) {
    auto at = [&](double q) {
      // The percentile index is q times the sample count, clamped to the last index; 200 samples
      // at q = 0.99 give k = 198.
      size_t k = std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
      // nth_element reorders all, so each call redoes a partial sort; max_element then scans the
      // whole vector, which is unaffected by the order.
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
      return all[k] / 1000.0;
    };
    sum.p50_ms = at(0.50);
    sum.p99_ms = at(0.99);
    sum.max_ms = *std::max_element(all.begin(), all.end()) / 1000.0;
  }
  sum.cpu_seconds = cpu_seconds;
  if (sum.values > 0) sum.cpu_us_per_value = cpu_seconds * 1e6 / static_cast<double>(sum.values);
  return sum;
}

}  // namespace fanout

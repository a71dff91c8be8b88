// Panel secure session: sealing and opening texts of typical sizes, and
// whole handshakes (key generation, exchange, derivation, signature, hello).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "ws/secure/base64.h"
#include "ws/secure/handshake.h"
#include "ws/secure/session.h"

namespace {

using namespace pelmora::ws::secure;

// A fixed, throw-away test key (never used outside this benchmark).
constexpr std::string_view kDevicePem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\n"
    "-----END PRIVATE KEY-----\n";

Key key_of(uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}

std::string text_of(size_t n) {
  std::string s = "{\"data\":\"";
  while (s.size() + 2 < n) s.push_back(static_cast<char>('a' + s.size() % 26));
  s += "\"}";
  return s;
}

void BM_Seal(benchmark::State& state) {
  SecureSession session(key_of(1), key_of(2));
  const std::string text = text_of(static_cast<size_t>(state.range(0)));
  std::string frame;
  for (auto _ : state) {
    frame.clear();
    benchmark::DoNotOptimize(session.seal_into("handset_delta_message", text, frame));
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(64)->Arg(512)->Arg(4096);

void BM_Open(benchmark::State& state) {
  const std::string text = text_of(static_cast<size_t>(state.range(0)));
  // Pre-seal enough envelopes in order, then open them in order; refill
  // outside the timed region when they run out.
  constexpr size_t kBatch = 256;
  SecureSession panel(key_of(2), key_of(1));
  SecureSession server(key_of(1), key_of(2));
  std::vector<std::string> frames;
  size_t next = 0;
  auto refill = [&] {
    frames.clear();
    for (size_t i = 0; i < kBatch; ++i) {
      std::string frame;
      if (!panel.seal_into("request", text, frame)) std::abort();
      frames.push_back(std::move(frame));
    }
    next = 0;
  };
  refill();
  for (auto _ : state) {
    if (next == frames.size()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    auto plain = server.open(frames[next++]);
    if (!plain) {
      state.SkipWithError("envelope did not open");
      break;
    }
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Open)->Arg(64)->Arg(512)->Arg(4096);

void BM_Handshake(benchmark::State& state) {
  auto ctx = SecureServerCtx::create(pelmora::json::Json{{"device_id", "bench-gw"}, {"name", "bench"}}, kDevicePem);
  auto client = EphemeralKey::generate();
  if (!ctx || !client) {
    state.SkipWithError("set-up failed");
    return;
  }
  const PublicKey& pub = client->public_key();
  const std::string hello = R"({"type":"client_hello","c_pub":")" +
                            base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size())) +
                            R"(","nonceC":"oKGio6SlpqeoqaqrrK2urw=="})";
  for (auto _ : state) {
    auto hs = try_handshake(hello, *ctx.value());
    if (!hs) {
      state.SkipWithError("handshake failed");
      break;
    }
    benchmark::DoNotOptimize(hs);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Handshake);

}  // namespace

/*
 * Provides two sources over OpenSSL's generator: direct draws for secrets, and a per-thread
 * 2048-byte pool for values sent in clear, which needs no locking.
 */
#include "ws/secure/random.h"

#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace pelmora::ws::secure {
namespace {

constexpr size_t kBlock = 2048;

struct PublicPool {
  uint8_t bytes[kBlock];
  size_t used = kBlock;  // empty until first use
};

thread_local PublicPool pool;

}  // namespace

bool random_bytes(uint8_t* out, size_t len) {
  // RAND_bytes takes an int length, so a larger request is refused rather than truncated.
  if (len > static_cast<size_t>(INT_MAX)) return false;
  if (RAND_bytes(out, static_cast<int>(len)) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

bool random_public_bytes(uint8_t* out, size_t len) {
  if (len > kBlock / 4) return random_bytes(out, len);
  // With used at 2040 and len 12, only 8 bytes remain, so the whole block is redrawn and those 8
  // are dropped. The initial used of 2048 forces a draw on the first call, and requests over 512
  // bytes never reach the pool.
  if (kBlock - pool.used < len) {
    if (!random_bytes(pool.bytes, kBlock)) return false;
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, len);
  // Each byte is handed out once.
  std::memset(pool.bytes + pool.used, 0, len);
  pool.used += len;
  return true;
}

}  // namespace pelmora::ws::secure

#include "ws/secure/random.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace pelmora::ws::secure {

bool random_bytes(uint8_t* out, size_t len) {
  if (len > static_cast<size_t>(INT_MAX)) return false;
  if (RAND_bytes(out, static_cast<int>(len)) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace pelmora::ws::secure

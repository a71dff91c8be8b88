// Random bytes for keys, nonces and IVs: the operating system's random source
// through OpenSSL's generator, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora::ws::secure {

// Fills out with len random bytes drawn at this moment; for secrets (keys).
// False when the generator failed.
[[nodiscard]] bool random_bytes(uint8_t* out, size_t len);

// Random bytes for values that go on the wire in clear (IVs), served from a
// per-thread block drawn from the same generator: one generator call costs
// microseconds here whatever its size, so IVs are taken in bulk.
[[nodiscard]] bool random_public_bytes(uint8_t* out, size_t len);

}  // namespace pelmora::ws::secure

// Random bytes for keys, nonces and IVs: the operating system's random source
// through OpenSSL's generator, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora::ws::secure {

// Fills out with len random bytes; false when the generator failed.
[[nodiscard]] bool random_bytes(uint8_t* out, size_t len);

}  // namespace pelmora::ws::secure

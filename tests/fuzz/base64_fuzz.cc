// Strict Base64: any bytes encode to a text that decodes back to them; a
// text that decodes is the one canonical encoding of its bytes, so it
// re-encodes to itself; appending encodes like encoding.
#include <string>

#include "fuzz/fuzz_support.h"
#include "ws/secure/base64.h"

namespace secure = pelmora::ws::secure;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = pelmora::fuzz::as_text(data, size);

  std::string encoded = secure::base64_encode(input);
  FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4);
  auto decoded = secure::base64_decode(encoded);
  FUZZ_CHECK(decoded && *decoded == input);
  std::string appended = "x";
  secure::base64_append(appended, input);
  FUZZ_CHECK(appended == "x" + encoded);

  if (auto bytes = secure::base64_decode(input)) {
    FUZZ_CHECK(secure::base64_encode(*bytes) == input);
  }
  return 0;
}

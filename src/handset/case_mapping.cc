/*
 * Provides full Unicode lower- and upper-case mapping for UTF-8 text. Pure ASCII input is mapped
 * byte by byte over A–Z or a–z. Other text goes through ICU: it is decoded to UTF-16 with U+FFFD
 * substitution, mapped with the root locale "", and encoded back to UTF-8. Any ICU failure returns
 * the input unchanged.
 */
#include "handset/case_mapping.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace pelmora::handset {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

using MapFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_icu(std::string_view text, MapFn fn) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // UTF-8 never needs more UTF-16 units than it has bytes, so size + 1 is enough.
  std::vector<UChar> in(text.size() + 1);
  u_strFromUTF8WithSub(in.data(), static_cast<int32_t>(in.size()), &len16, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(text);
  // Case mapping expands at most threefold per code unit.
  std::vector<UChar> out(static_cast<size_t>(len16) * 3 + 1);
  err = U_ZERO_ERROR;
  int32_t out_len = fn(out.data(), static_cast<int32_t>(out.size()), in.data(), len16, "", &err);
  // Retries once with the exact length ICU reported for the output.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(out_len) + 1);
    err = U_ZERO_ERROR;
    out_len = fn(out.data(), static_cast<int32_t>(out.size()), in.data(), len16, "", &err);
  }
  if (U_FAILURE(err)) return std::string(text);
  // One UTF-16 unit encodes to at most 3 UTF-8 bytes, and a surrogate pair (2 units) to 4 bytes,
  // so out_len * 3 bytes suffice.
  std::string result(static_cast<size_t>(out_len) * 3 + 1, '\0');
  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(result.data(), static_cast<int32_t>(result.size()), &len8, out.data(), out_len, &err);
  if (U_FAILURE(err)) return std::string(text);
  // Trims the buffer to the bytes actually written.
  result.resize(static_cast<size_t>(len8));
  return result;
}

}  // namespace

std::string lower_full(std::string_view text) {
  // Bytes outside A–Z are left as they are.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return map_icu(text, u_strToLower);
}

std::string upper_full(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return map_icu(text, u_strToUpper);
}

}  // namespace pelmora::handset

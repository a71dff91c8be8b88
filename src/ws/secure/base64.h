// Base64 with the standard alphabet and "=" padding, as every binary field of
// the panel secure session travels. Decoding is strict: canonical padding,
// zero trailing bits, nothing outside the alphabet (no blanks, no URL-safe
// characters), so one byte string has exactly one accepted text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora::ws::secure {

// Padded Base64 of the bytes, without line breaks.
std::string base64_encode(std::string_view bytes);

// Appends the padded Base64 of the bytes to out.
void base64_append(std::string& out, std::string_view bytes);

// The decoded bytes, or none when the text is not canonical Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace pelmora::ws::secure

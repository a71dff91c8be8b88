// Small text helpers shared by every module: strict UTF-8 checks, Unicode
// white-space trimming, ASCII case folding and strict decimal parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Decodes one code point at s[i], advancing i; requires valid UTF-8.
char32_t decode_utf8(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);

// Replaces each byte of an invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view in);

// Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// Trims Unicode white space from both ends; s must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// Lower-cases A to Z only, keeping every other byte.
std::string ascii_lower(std::string_view s);
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }

// One or more decimal digits, nothing else, value within [0, max].
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max = UINT64_MAX);

// Escapes control characters (and backslash) so a logged value stays on one line.
std::string escape_control(std::string_view s);

// Constant-time equality of two byte strings (length is not hidden).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace pelmora::text

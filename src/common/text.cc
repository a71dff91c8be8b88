/*
 * Provides UTF-8 checking, decoding, encoding and repair, Unicode white-space trimming, ASCII case
 * folding, strict decimal parsing, control-character escaping and equality of byte strings that
 * does not stop at the first difference. is_valid_utf8 checks a whole buffer strictly. decode_utf8
 * then reads one code point at a time and relies on that earlier check, as trim_unicode does.
 * lossy_utf8 is the route for text that fails the check. No function keeps state, so they can be
 * called in any order.
 */
#include "common/text.h"

#include <charconv>

namespace pelmora::text {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // ASCII bytes are one code point each and need no range check.
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    // Leads 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms; 0xF5
    // and above fall to the else branch. For example, C3 A9 starts with cp = 0x03 and the loop
    // makes (0x03 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A lead byte whose sequence would run past the end is a truncation and fails.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong three- and four-byte forms and values above U+10FFFF can only be seen after
    // decoding; two-byte overlongs were already excluded by the 0xC2 lower bound. For example, E0
    // 80 80 decodes to 0, which is below 0x800, so it fails.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    // UTF-16 surrogate halves are not code points and are rejected.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

char32_t decode_utf8(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The length comes from the lead byte alone, without validation.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  // The i + k bound stops reading at the end of s.
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Picks the shortest form by magnitude. For example, U+20AC is below 0x10000 and gives 0xE2, then
// 0x80 | 0x02 = 0x82, then 0x80 | 0x2C = 0xAC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  // cont returns false past the end of in, so a truncated sequence fails without reading beyond
  // the input.
  auto cont = [&](size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    // len stays 0 for stray continuation bytes, C0, C1 and F5 to FF, so they fail here.
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    if (ok && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      // The second byte rules out overlong three-byte forms (E0 followed by less than A0) and
      // surrogates (ED followed by A0 or more). These are the cases is_valid_utf8 finds after
      // decoding.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      // F0 followed by less than 90 is overlong; F4 followed by 90 or more is above U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) ok = false;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Only the first byte is replaced, and scanning resumes at the next byte. E2 82 41 gives
      // U+FFFD for E2 (its third byte is not a continuation), U+FFFD for the stray 82, then 'A'.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!is_unicode_space(decode_utf8(s, i))) break;
    begin = i;
  }
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    char32_t cp = decode_utf8(s, i);
    // end marks the byte after the last non-space code point, so trailing space is dropped. Input
    // that is all space leaves end equal to begin and gives an empty view.
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  // Checking every byte first rejects empty text, signs and blanks.
  for (char c : s)
    if (!is_ascii_digit(c)) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Beyond the range checks of from_chars, max bounds the value. With max 65535, "70000" gives
  // nullopt.
  if (ec != std::errc() || ptr != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::string escape_control(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Other control bytes become \x and two lower-case hex digits, so 0x1B becomes "\x1b". Bytes
  // from 0x80 up are copied unchanged.
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte pair is folded into diff with no early exit, so the running time depends only on
  // the length.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace pelmora::text

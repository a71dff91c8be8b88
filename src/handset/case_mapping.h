// Full Unicode case mapping of UTF-8 text (root locale, so results never
// depend on LANG). Element ui states and controller names are folded with
// these; ASCII-only text takes a fast path with the same result.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::handset {

// Full lower-case mapping of the whole text (final sigma included).
// Invalid UTF-8 sequences become U+FFFD.
std::string lower_full(std::string_view text);

// Full upper-case mapping of one code point's text (may expand, e.g. to "SS").
std::string upper_full(std::string_view text);

}  // namespace pelmora::handset

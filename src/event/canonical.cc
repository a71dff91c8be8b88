/*
 * Maps controller-supplied names onto camelCase. A name without '-' or '_' only goes through a
 * fixed alias table, matched case-insensitively, and otherwise keeps its exact form. Any other
 * name is lowercased, each separator is removed and the character after it is uppercased. ASCII
 * names are lowered by hand; other text uses the handset case-mapping helpers.
 */
#include "event/canonical.h"

#include <array>
#include <utility>

#include "handset/case_mapping.h"

namespace pelmora::event {

namespace {

// Keys are all lowercase so they compare directly against a lowered name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAliases = {{
    {"weburl", "webUrl"},
    {"listbox", "listItems"},
    {"uistate", "uiState"},
    {"fontcolor", "fontColor"},
    {"listitems", "listItems"},
    {"advancedbutton", "advancedButton"},
    {"backgroundcolor", "backgroundColor"},
    {"removelistitems", "removeListItems"},
}};

// Byte length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// Case folding without ICU for the common all-ASCII name.
bool ascii_alias_lookup(std::string_view name, std::string_view& canonical) {
  char buf[16];
  // No alias is longer than the 16-byte buffer, so a longer name cannot match and is rejected
  // before copying.
  if (name.size() > sizeof buf) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view lowered(buf, name.size());
  for (const auto& [alias, target] : kAliases) {
    if (alias == lowered) {
      canonical = target;
      return true;
    }
  }
  return false;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string canonicalize_name(std::string_view name) {
  bool has_separator = name.find_first_of("-_") != std::string_view::npos;
  if (!has_separator) {
    std::string_view canonical;
    if (is_ascii(name)) {
      if (ascii_alias_lookup(name, canonical)) return std::string(canonical);
      return std::string(name);
    }
    std::string lowered = handset::lower_full(name);
    for (const auto& [alias, target] : kAliases)
      if (alias == lowered) return std::string(target);
    return std::string(name);
  }

  std::string lowered = handset::lower_full(name);
  // Checked after lowering, so "List_Box" and "LIST_BOX" also give listItems; the general rule
  // below would give "listBox".
  if (lowered == "list_box") return "listItems";
  std::string out;
  out.reserve(lowered.size());
  bool mark = false;
  size_t i = 0;
  // For "value_changed" the underscore sets mark and is skipped, so 'c' is uppercased, giving
  // "valueChanged". Repeated separators just set mark again, and a trailing one adds nothing.
  while (i < lowered.size()) {
    char c = lowered[i];
    if (c == '-' || c == '_') {
      mark = true;
      ++i;
      continue;
    }
    // Steps over a whole UTF-8 sequence so upper_full gets a complete character. The length is
    // clamped to the bytes left, so a truncated sequence at the end stays inside the string.
    size_t len = std::min(sequence_length(static_cast<unsigned char>(c)), lowered.size() - i);
    std::string_view ch(lowered.data() + i, len);
    if (mark) {
      out += handset::upper_full(ch);
      mark = false;
    } else {
      out += ch;
    }
    i += len;
  }
  return out;
}

json::Json normalize_data_shape(json::Json data) {
  if (!data.is_object()) return data;
  auto event = data.find("event");
  if (event != data.end() && event->is_string()) *event = canonicalize_name(event->get_ref<const std::string&>());
  auto state_key = data.find("state_key");
  if (state_key != data.end()) {
    // state_key is always removed; its value survives as key only when no key member exists.
    json::Json moved = std::move(*state_key);
    data.erase(state_key);
    if (data.find("key") == data.end()) data["key"] = std::move(moved);
  }
  return data;
}

}  // namespace pelmora::event

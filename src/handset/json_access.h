// Lenient readers for layout documents: a missing key or a value of another
// JSON type reads as absent, never as an error.
#pragma once

#include <string_view>

#include "common/json.h"

namespace pelmora::handset {

// The member `key` of `v` when `v` is an object holding it, else nullptr.
inline const json::Json* member(const json::Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto& obj = v.get_ref<const json::Json::object_t&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

// The member when it is a string, else nullptr.
inline const std::string* string_member(const json::Json& v, std::string_view key) {
  const json::Json* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The member's text, or "" when absent or not a string.
inline std::string_view text_member(const json::Json& v, std::string_view key) {
  const std::string* s = string_member(v, key);
  return s ? std::string_view(*s) : std::string_view();
}

// The member when it is a non-empty string, else nullptr.
inline const std::string* nonempty_string_member(const json::Json& v, std::string_view key) {
  const std::string* s = string_member(v, key);
  return s && !s->empty() ? s : nullptr;
}

}  // namespace pelmora::handset

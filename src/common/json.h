// The one strict JSON layer for text read from outside (files, panel
// messages, controller lines, MQTT payloads): a nesting limit so deep input
// is an error rather than a crash, duplicate-key detection, error messages
// built from position and kind only (never echoing the input), a strict
// value equality, and a checked reader for records with known keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace pelmora::json {

using Json = nlohmann::json;

// Deeper nesting than this is a parse error everywhere.
inline constexpr size_t kMaxDepth = 128;

struct ParseOptions {
  // Records reject a repeated key; free-form values keep the last one.
  bool reject_duplicate_keys = true;
  size_t max_depth = kMaxDepth;
};

// Parses one JSON text (UTF-8 checked first; trailing text rejected).
Result<Json> parse(std::string_view text, ParseOptions options = {});

// Equality that tells integers from floats (1 != 1.0) but treats signed and
// unsigned integers of the same value as equal.
bool strict_equal(const Json& a, const Json& b);

// Name of the JSON kind of a value ("string", "integer", "float", ...).
std::string_view kind_name(const Json& v);

// Compact text with keys in ascending byte order; invalid UTF-8 replaced.
std::string dump(const Json& v);
// Appends what dump(v) gives to `out`.
void write(std::string& out, const Json& v);
// Appends `s` as a JSON string: the bytes dump gives for a string value.
void write_string(std::string& out, std::string_view s);

// Lenient readers for free-form documents (layouts, controller commands,
// panel requests): a missing key or a value of another JSON type reads as
// absent, never as an error.

// The member `key` of `v` when `v` is an object holding it, else nullptr.
inline const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member when it is a string, else nullptr.
inline const std::string* text_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// Reads an object with a fixed set of keys. Each getter marks its key as
// known; finish() rejects any key that no getter asked for.
class ObjectReader {
 public:
  enum class Null { kAbsent, kReject };

  // Fails unless v is an object; `what` names the record in messages.
  static Result<ObjectReader> open(const Json& v, std::string_view what);

  Result<std::optional<std::string>> string(std::string_view key, Null null = Null::kAbsent);
  Result<std::optional<bool>> boolean(std::string_view key, Null null = Null::kAbsent);
  // An integer of either sign kind within [0, max]; floats are rejected.
  Result<std::optional<uint64_t>> unsigned_int(std::string_view key, uint64_t max, Null null = Null::kAbsent);
  // The raw value (nullptr when absent); null is returned as a value.
  const Json* raw(std::string_view key);

  Status finish() const;

 private:
  ObjectReader(const Json& v, std::string what) : obj_(&v), what_(std::move(what)) {}
  const Json* lookup(std::string_view key);

  const Json* obj_;
  std::string what_;
  std::vector<std::string> known_;
};

}  // namespace pelmora::json

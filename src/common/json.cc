/*
 * Parses JSON text into an nlohmann tree through a SAX handler that builds the tree itself,
 * enforcing the nesting limit and the duplicate-key rule. Parser failures become messages holding
 * only a line and column. write emits null, booleans, integers and plain ASCII strings directly,
 * and hands floats, containers and other strings to the library's serializer. ObjectReader records
 * each key a getter asks for, so finish can reject every other key of the object.
 */
#include "common/json.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "common/text.h"

namespace pelmora::json {

namespace {

// Builds the tree itself, with a depth limit and, for records, a
// duplicate-key check made by the same map insertion that places the
// member, so a key costs one lookup and no set of seen keys. Errors are
// recorded here so that no message quotes the input.
class StrictSax {
 public:
  // The handler keeps references to the caller's root and options, so both must outlive the parse.
  StrictSax(Json& root, const ParseOptions& opt) : root_(root), opt_(opt) {}
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(v); }
  bool binary(Json::binary_t&) { return false; }  // not in JSON text
  // The depth check comes before anything is placed; the new container is placed in its parent,
  // then pushed so that later values land inside it.
  bool start_object(std::size_t) {
    if (!enter()) return false;
    stack_.push_back(place(Json::value_t::object));
    return true;
  }
  bool key(Json::string_t& k) {
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = members.try_emplace(k);
    // Without the check, the last value of a repeated key replaces the first.
    if (!inserted && opt_.reject_duplicate_keys) {
      error_ = "duplicate key `" + text::escape_control(it->first) + "`";
      return false;
    }
    // For a new key the member starts as null and the next value fills it; member_ stays valid
    // while other keys are inserted, since map insertion moves no existing member.
    member_ = &it->second;
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    stack_.push_back(place(Json::value_t::array));
    return true;
  }
  bool end_array() { return leave(); }
  // Only the byte position and the exception id are kept; the library's message is dropped.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_id_ = ex.id;
    return false;
  }
  // Read by parse once sax_parse returns: error_ for the handler's own refusals, position and id
  // for the parser's.
  std::optional<std::string> error_;
  std::optional<size_t> error_position_;
  int error_id_ = 0;
 private:
  bool enter() {
    // The count rises before the check, so with max_depth 128 the 129th nested container fails;
    // the count is not restored because the parse stops.
    if (++depth_ > opt_.max_depth) {
      error_ = "nesting deeper than " + std::to_string(opt_.max_depth) + " levels";
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    stack_.pop_back();
    return true;
  }
  // The next value goes to the root, the open array's end, or the member
  // the last key made.
  template <typename V>
  Json* place(V&& v) {
    // An empty stack means a top-level value, which replaces the root.
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& open = *stack_.back();
    // In an open array, the value is appended and the new element's address is returned.
    if (open.is_array()) return &open.get_ref<Json::array_t&>().emplace_back(std::forward<V>(v));
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  Json& root_;
  const ParseOptions& opt_;
  size_t depth_ = 0;
  // Pointers into parents stay valid: only the innermost container receives values, so no array
  // holding an open container is appended to while that container is open.
  std::vector<Json*> stack_;  // the open containers, innermost last
  Json* member_ = nullptr;
};

std::string position_text(std::string_view text, size_t position) {
  if (position > text.size()) position = text.size();
  size_t line = 1, col = 0;
  for (size_t i = 0; i < position; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(col);
}

}  // namespace

Result<Json> parse(std::string_view text, ParseOptions options) {
  if (!text::is_valid_utf8(text)) return Error("invalid UTF-8 in JSON text");
  Json root;
  StrictSax sax(root, options);
  bool ok = false;
  try {
    // Strict mode fails on text after the value, and the last argument leaves comments disallowed.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const Json::exception&) {
    ok = false;
  }
  // The lexer takes a NUL byte for the end of the input (as in a C string),
  // so a document followed by one would pass. No NUL belongs in JSON text:
  // unless the parser failed before reaching it, the NUL is the error.
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos && (ok || (sax.error_position_ && *sax.error_position_ > nul))) {
    return Error("syntax error at " + position_text(text, nul + 1));
  }
  if (ok) return root;
  // The handler's own refusals (depth, duplicate key) are reported before any parser position.
  if (sax.error_) return Error(*sax.error_);
  if (sax.error_position_) {
    std::string where = position_text(text, *sax.error_position_);
    if (sax.error_id_ == 406) return Error("number out of range at " + where);
    // A position past the last byte means the input ran out.
    if (*sax.error_position_ >= text.size() + 1 || *sax.error_position_ > text.size())
      return Error("unexpected end of input at " + where);
    return Error("syntax error at " + where);
  }
  return Error("invalid JSON text");
}

bool strict_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  T ta = a.type(), tb = b.type();
  auto is_int = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (is_int(ta) && is_int(tb)) {
    if (ta == tb) return a == b;
    // s is the signed value and u the unsigned one. A negative signed value never matches, so -1
    // does not equal the unsigned 18446744073709551615 that its cast would give.
    const Json& s = ta == T::number_integer ? a : b;
    const Json& u = ta == T::number_integer ? b : a;
    auto sv = s.get<Json::number_integer_t>();
    return sv >= 0 && static_cast<uint64_t>(sv) == u.get<Json::number_unsigned_t>();
  }
  if (ta != tb) return false;
  switch (ta) {
    case T::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!strict_equal(a[i], b[i])) return false;
      return true;
    }
    // Both objects yield their keys in sorted order, so a pairwise walk compares them as sets of
    // members.
    case T::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !strict_equal(ia.value(), ib.value())) return false;
      return true;
    }
    default:
      return a == b;
  }
}

std::string_view kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

namespace {

void library_write(std::string& out, const Json& v) {
  // The replace handler writes invalid UTF-8 as a replacement character instead of throwing.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            Json::error_handler_t::replace);
  // Compact output, with non-ASCII bytes left as they are rather than escaped.
  writer.dump(v, false, false, 0);
}

}  // namespace

std::string dump(const Json& v) {
  std::string out;
  write(out, v);
  return out;
}

void write(std::string& out, const Json& v) {
  // Scalars other than floats are written here: the library's writer costs
  // an allocation and a locale lookup each time it is made.
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // 24 bytes hold the 20 characters of the longest 64-bit value, signed or unsigned.
      char digits[24];
      auto end = v.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits, v.get<uint64_t>()).ptr
                                        : std::to_chars(digits, digits + sizeof digits, v.get<int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    default:
      break;
  }
  library_write(out, v);
}

void write_string(std::string& out, std::string_view s) {
  // Plain ASCII, the usual case, is written as it is; anything the writer
  // escapes or checks (controls, quote, backslash, non-ASCII) goes through it.
  for (unsigned char c : s) {
    // A single byte that needs the library sends the whole string through it, copied into a
    // temporary Json.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      library_write(out, Json(std::string(s)));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

Result<ObjectReader> ObjectReader::open(const Json& v, std::string_view what) {
  if (!v.is_object())
    return Error("invalid type: " + std::string(kind_name(v)) + ", expected " + std::string(what));
  return ObjectReader(v, std::string(what));
}

const Json* ObjectReader::lookup(std::string_view key) {
  // The key is recorded before the lookup, so an absent key still counts as known and is listed by
  // finish; a key asked for twice is listed twice.
  known_.emplace_back(key);
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

const Json* ObjectReader::raw(std::string_view key) { return lookup(key); }

namespace {

Error wrong_type(std::string_view key, const Json& v, std::string_view expected) {
  return Error("invalid type: " + std::string(kind_name(v)) + ", expected " + std::string(expected) + " for key `" +
               std::string(key) + "`");
}

Error null_rejected(std::string_view key, std::string_view expected) {
  return Error("invalid type: null, expected " + std::string(expected) + " for key `" + std::string(key) + "`");
}

}  // namespace

Result<std::optional<std::string>> ObjectReader::string(std::string_view key, Null null) {
  const Json* v = lookup(key);
  // A missing key is no error: the result holds an empty optional.
  if (!v) return std::optional<std::string>();
  if (v->is_null()) {
    if (null == Null::kReject) return null_rejected(key, "a string");
    return std::optional<std::string>();
  }
  if (!v->is_string()) return wrong_type(key, *v, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> ObjectReader::boolean(std::string_view key, Null null) {
  const Json* v = lookup(key);
  if (!v) return std::optional<bool>();
  if (v->is_null()) {
    if (null == Null::kReject) return null_rejected(key, "a boolean");
    return std::optional<bool>();
  }
  if (!v->is_boolean()) return wrong_type(key, *v, "a boolean");
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<uint64_t>> ObjectReader::unsigned_int(std::string_view key, uint64_t max, Null null) {
  // Built once and used in every message below; for max 10 it reads "an integer from 0 to 10".
  std::string expected = "an integer from 0 to " + std::to_string(max);
  const Json* v = lookup(key);
  if (!v) return std::optional<uint64_t>();
  if (v->is_null()) {
    if (null == Null::kReject) return null_rejected(key, expected);
    return std::optional<uint64_t>();
  }
  uint64_t value;
  if (v->is_number_unsigned()) {
    value = v->get<uint64_t>();
  } else if (v->is_number_integer()) {
    auto s = v->get<int64_t>();
    if (s < 0) return Error("invalid value: negative integer, expected " + expected + " for key `" + std::string(key) + "`");
    value = static_cast<uint64_t>(s);
  } else {
    return wrong_type(key, *v, expected);
  }
  // Checked after both sign kinds are merged; with max 10, a stored 11 fails here.
  if (value > max)
    return Error("invalid value: integer out of range, expected " + expected + " for key `" + std::string(key) + "`");
  return std::optional<uint64_t>(value);
}

Status ObjectReader::finish() const {
  // Each member of the object is searched for among known_. The first unknown member in the
  // object's order fails, and the message lists every asked key in the order asked.
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    bool found = false;
    for (const auto& k : known_)
      if (k == it.key()) {
        found = true;
        break;
      }
    if (!found) {
      std::string msg = "unknown field `" + text::escape_control(it.key()) + "`, expected one of ";
      for (size_t i = 0; i < known_.size(); ++i) {
        if (i) msg += ", ";
        msg += "`" + known_[i] + "`";
      }
      return Error(msg + " in " + what_);
    }
  }
  return Status::success();
}

}  // namespace pelmora::json

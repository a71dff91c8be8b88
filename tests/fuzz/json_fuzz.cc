// The strict JSON layer: whatever it accepts dumps to a text that parses
// back to an equal value and dumps again to the same text; a text accepted
// as a record, or under a lower nesting limit, is accepted as a free-form
// value and gives the same value; the record reader takes any object.
#include <string>

#include "common/json.h"
#include "fuzz/fuzz_support.h"

using pelmora::json::Json;
namespace json = pelmora::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = pelmora::fuzz::as_text(data, size);
  auto record = json::parse(text);
  auto free_form = json::parse(text, {.reject_duplicate_keys = false});
  auto shallow = json::parse(text, {.reject_duplicate_keys = false, .max_depth = 4});
  if (record.ok()) FUZZ_CHECK(free_form.ok() && json::strict_equal(*record, *free_form));
  // A lower nesting limit refuses at least what a higher one refuses.
  if (shallow.ok()) FUZZ_CHECK(free_form.ok() && json::strict_equal(*shallow, *free_form));
  if (!free_form.ok()) return 0;

  const Json& v = *free_form;
  FUZZ_CHECK(json::strict_equal(v, v));
  const std::string once = json::dump(v);
  auto back = json::parse(once);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(json::strict_equal(v, *back));
  FUZZ_CHECK(json::dump(*back) == once);
  FUZZ_CHECK(!json::kind_name(v).empty());

  if (auto reader = json::ObjectReader::open(v, "fuzz record"); reader.ok()) {
    std::ignore = reader->string("s");
    std::ignore = reader->boolean("b", json::ObjectReader::Null::kReject);
    std::ignore = reader->unsigned_int("n", 65535);
    std::ignore = reader->raw("r");
    auto finished = reader->finish();
    if (v.size() == 0) FUZZ_CHECK(finished.ok());
  }
  return 0;
}

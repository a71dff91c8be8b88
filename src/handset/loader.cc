/*
 * Reads the two project files from an assets directory and builds a HandsetManager from them.
 * load_from_assets_dir reads and parses "query-handsets.json" first, then loads "handsets.json",
 * and hands both to build_model. build_model validates before it builds the name maps, the entry
 * list and the layout tables. Each failure comes back as an error, with the file or step it came
 * from added as context. The one early success is a missing query file, which gives an empty
 * model.
 */
#include "handset/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"
#include "common/text.h"
#include "handset/layout_index.h"
#include "logging/log.h"

namespace pelmora::handset {

namespace {

// Log target passed to both debug messages below.
constexpr std::string_view kLogTarget = "pelmora_server::handset";

// Reads a whole project file as UTF-8 text.
Result<std::string> read_text(const std::string& path, int* errno_out) {
  // The size limit and the UTF-8 requirement are left to file::read_all. errno_out receives the
  // system error of a failed read, so load_from_assets_dir can tell ENOENT apart from other
  // failures.
  return file::read_all(path, file::kProjectLimit, {.utf8 = true}, errno_out);
}

// Whether the top-level object of `text` holds the key "handsets" more than
// once (the DOM keeps only the last, so this needs a pass of its own).
bool has_repeated_handsets_key(std::string_view text) {
  // SAX handler that counts keys without building a DOM. Containers raise depth, so depth 1 means
  // keys of the top-level object only. Every value callback returns true to keep the walk going.
  struct Counter : nlohmann::json_sax<json::Json> {
    size_t depth = 0;
    int seen = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool key(string_t& k) override {
      // Only the top-level object counts. In {"handsets":[],"x":{"handsets":1},"handsets":[]} this
      // sees 2, because the nested key sits at depth 2.
      if (depth == 1 && k == "handsets") ++seen;
      return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    // Returning false stops the walk; the count gathered so far then decides the result.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } counter;
  try {
    json::Json::sax_parse(text.begin(), text.end(), &counter);
  } catch (const json::Json::exception&) {
    return false;
  }
  return counter.seen > 1;
}

}  // namespace

// Duplicate keys are accepted by the DOM parse, so a repeated "handsets" would silently keep the
// last value. The SAX pass below turns that case into an error, while other duplicate keys stay
// allowed.
Result<std::vector<json::Json>> parse_query_handsets(std::string_view text) {
  auto parsed = json::parse(text, {.reject_duplicate_keys = false});
  if (!parsed) return std::move(parsed).error();
  json::Json& doc = parsed.value();
  json::Json* list = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("handsets");
    if (it == doc.end()) return Error("missing field `handsets`");
    // Runs only once the key is known to exist, and costs a second parse of the whole text.
    if (has_repeated_handsets_key(text)) return Error("duplicate field `handsets`");
    list = &*it;
  } else if (doc.is_array()) {
    // [[...]] is accepted. [] gives "invalid length 0" and [[],[]] gives "invalid length 2".
    if (doc.size() != 1) return Error("invalid length " + std::to_string(doc.size()) + ", expected one element");
    list = &doc[0];
  } else {
    return Error("invalid type: " + std::string(json::kind_name(doc)) + ", expected an object with \"handsets\"");
  }
  if (!list->is_array())
    return Error("invalid type for `handsets`: " + std::string(json::kind_name(*list)) + ", expected an array");
  // The type was checked just above, so get_ref cannot throw here. The array is moved out of the
  // local document rather than copied.
  return std::move(list->get_ref<json::Json::array_t&>());
}

// Entries missing either string are skipped. insert_or_assign makes later entries win. For
// example, with two entries named "A" holding ids 1 and 2, ids_by_name maps "A" to 2, while
// names_by_id keeps both 1 and 2 mapped to "A".
NameMaps build_name_maps(const std::vector<json::Json>& entries) {
  NameMaps maps;
  for (const auto& entry : entries) {
    const std::string* id = json::text_member(entry, "id");
    const std::string* name = json::text_member(entry, "name");
    if (!id || !name) continue;
    maps.ids_by_name.insert_or_assign(*name, *id);
    maps.names_by_id.insert_or_assign(*id, *name);
  }
  return maps;
}

Result<json::Json> load_handsets_root(const std::string& handsets_path) {
  int err = 0;
  auto text = read_text(handsets_path, &err);
  // Read errors get "read <path>" as context; parse errors get "parse <path>" in
  // parse_handsets_root.
  if (!text) return std::move(text).error().context("read " + handsets_path);
  return parse_handsets_root(text.value(), handsets_path);
}

Result<json::Json> parse_handsets_root(std::string_view text, const std::string& handsets_path) {
  auto parsed = json::parse(text, {.reject_duplicate_keys = false});
  if (!parsed) return std::move(parsed).error().context("parse " + handsets_path);
  // Top-level text such as an array or a number parses fine but is refused here.
  if (!parsed.value().is_object()) return Error(handsets_path + " must contain a JSON object");
  return std::move(parsed).value();
}

// Stops at the first listed id without a layout or without a "handset" key. Entries without a
// string "id" are skipped. Layouts whose id is in no entry are not checked.
Status validate_handset_layouts(const std::vector<json::Json>& entries, const json::Json& handsets_root) {
  for (const auto& entry : entries) {
    const std::string* id = json::text_member(entry, "id");
    if (!id) continue;
    const json::Json* layout = json::member(handsets_root, *id);
    if (!layout) return Error("handsets.json missing layout for handset " + *id);
    if (!json::member(*layout, "handset")) return Error("handsets.json entry for handset " + *id + " is missing the handset payload");
  }
  return Status::success();
}

Result<HandsetManager> load_from_assets_dir(std::string_view assets_dir) {
  std::string query_path = std::string(assets_dir) + "/query-handsets.json";
  std::string handsets_path = std::string(assets_dir) + "/handsets.json";

  int err = 0;
  auto query_text = read_text(query_path, &err);
  if (!query_text) {
    // Only ENOENT means the project has no handsets. Any other read error, such as a permission
    // error, fails start-up. handsets.json is then not read at all, though its path is kept in the
    // empty model.
    if (err == ENOENT) {
      PLOG_DEBUG(kLogTarget, "no query-handsets.json; serving no handsets", logging::field("path", query_path));
      return HandsetManager::empty(std::move(handsets_path));
    }
    return std::move(query_text).error().context("read " + query_path);
  }
  auto entries = parse_query_handsets(query_text.value());
  if (!entries) return std::move(entries).error().context("parse query-handsets.json");

  auto root = load_handsets_root(handsets_path);
  // Already carries its read or parse context from load_handsets_root, so it is returned as is.
  if (!root) return std::move(root).error();
  return build_model(std::move(entries).value(), root.value(), std::move(handsets_path));
}

Result<HandsetManager> build_model(std::vector<json::Json> entries, const json::Json& handsets_root,
                                   std::string handsets_path) {
  // Validation runs before any field of the model is filled, so a failure builds nothing.
  if (auto valid = validate_handset_layouts(entries, handsets_root); !valid) return std::move(valid).error();

  HandsetManager model;
  // The name maps are built from `entries` before the entries are moved into the model; swapping
  // these two lines would leave the maps built from a moved-from vector.
  NameMaps names = build_name_maps(entries);
  model.handset_entries = std::move(entries);
  model.handset_ids_by_name = std::move(names.ids_by_name);
  model.handset_names_by_id = std::move(names.names_by_id);
  // Indexes every layout in the root that has a "handset" key, including ones no entry lists, so
  // "layouts" in the log may exceed "handsets".
  model.tables = build_layout_indexes(handsets_root);
  model.handsets_path = std::move(handsets_path);
  PLOG_DEBUG(kLogTarget, "project loaded", logging::field("handsets", model.handset_entries.size()),
            logging::field("layouts", model.tables.size()));
  return model;
}

}  // namespace pelmora::handset

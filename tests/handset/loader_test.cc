/*
 * Tests load_from_assets_dir, which reads query-handsets.json (the handset list) and handsets.json
 * (layouts keyed by handset id) from one directory into a handset model. Each test writes its
 * files into a fresh ProjectDir. The tests cover the empty model given when the query file is
 * absent, the message chain of each failure, the two accepted query shapes, the id and name maps,
 * and layouts that are unlisted or have duplicate keys.
 */
#include "handset/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "handset/project_dir.h"

namespace pelmora::handset {
namespace {

using json::Json;
using testing::ProjectDir;

// The extra key beside "handset" is ignored, and h2's null payload still counts as present: it
// yields empty tables rather than an error.
const char* kTwoLayouts = R"({
  "h1": {"handset": {"elements": [{"type": "page", "id": "p1", "name": "Main"}]}, "extra": 1},
  "h2": {"handset": null}
})";

TEST(LoadFromAssetsDirTest, MissingQueryFileGivesEmptyModelWithoutReadingLayouts) {
  // handsets.json is garbage, yet loading succeeds: without a query file the layouts are never
  // read, though handsets_path is still filled in.
  ProjectDir dir;
  dir.write("handsets.json", "not json at all");
  auto model = load_from_assets_dir(dir.path());
  ASSERT_TRUE(model.ok()) << model.error().render();
  EXPECT_TRUE(model->handset_entries.empty());
  EXPECT_TRUE(model->handset_ids_by_name.empty());
  EXPECT_TRUE(model->tables.empty());
  EXPECT_EQ(model->handsets_path, dir.path() + "/handsets.json");
}

TEST(LoadFromAssetsDirTest, ErrorChains) {
  struct Case {
    const char* label;
    std::string query;  // empty: not written
    std::string handsets;  // empty: not written
    // Leading chain messages; {path} is the handsets path, {qpath} the query path.
    std::vector<std::string> chain;
  };
  // 200 nested arrays, past the parser's limit of 128 levels.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // The query must be an object with exactly one array "handsets", or an array holding exactly one
  // array. Query parse errors name the file only, while read errors give its full path. Handsets
  // are checked in query order, so the first bad one is reported, and a non-object entry counts as
  // a missing payload.
  std::vector<Case> cases = {
      {"layouts missing", R"({"handsets": []})", "", {"read {path}", "No such file or directory (os error 2)"}},
      {"layouts array", R"({"handsets": []})", "[]", {"{path} must contain a JSON object"}},
      {"layouts string", R"({"handsets": []})", "\"x\"", {"{path} must contain a JSON object"}},
      {"layouts syntax", R"({"handsets": []})", "{\"h\": ", {"parse {path}"}},
      {"layouts too deep", R"({"handsets": []})", "{\"h\": " + deep + "}", {"parse {path}", "nesting deeper than 128 levels"}},
      {"layouts bad utf8", R"({"handsets": []})", "{\"h\": \"\xff\"}", {"read {path}"}},
      {"query bad utf8", "{\"handsets\": [\"\xc3\"]}", "{}", {"read {qpath}"}},
      {"query number", "5", "{}", {"parse query-handsets.json"}},
      {"query empty array", "[]", "{}", {"parse query-handsets.json"}},
      {"query two arrays", "[[], []]", "{}", {"parse query-handsets.json"}},
      {"query array of object", R"([{"handsets": []}])", "{}", {"parse query-handsets.json"}},
      {"query no handsets", R"({"other": []})", "{}", {"parse query-handsets.json"}},
      {"query handsets twice", R"({"handsets": [], "handsets": []})", "{}", {"parse query-handsets.json"}},
      {"query handsets not array", R"({"handsets": {}})", "{}", {"parse query-handsets.json"}},
      {"query handsets null", R"({"handsets": null})", "{}", {"parse query-handsets.json"}},
      {"query trailing text", R"({"handsets": []} x)", "{}", {"parse query-handsets.json"}},
      {"query too deep", "{\"handsets\": [" + deep + "]}", "{}", {"parse query-handsets.json", "nesting deeper than 128 levels"}},
      {"layout missing", R"({"handsets": [{"id": "h9", "name": "n"}]})", kTwoLayouts,
       {"handsets.json missing layout for handset h9"}},
      {"payload missing", R"({"handsets": [{"id": "h1"}, {"id": "h3"}]})",
       R"({"h1": {"handset": {}}, "h3": {"layout": {}}})",
       {"handsets.json entry for handset h3 is missing the handset payload"}},
      {"entry not object", R"({"handsets": [{"id": "h3"}]})", R"({"h3": 7})",
       {"handsets.json entry for handset h3 is missing the handset payload"}},
      {"first failing entry wins", R"({"handsets": [{"id": "a"}, {"id": "b"}]})", R"({"b": {}})",
       {"handsets.json missing layout for handset a"}},
  };
  for (const auto& c : cases) {
    ProjectDir dir;
    // An empty string means the file is not written, so "layouts missing" hits a system read
    // error.
    if (!c.query.empty()) dir.write("query-handsets.json", c.query);
    if (!c.handsets.empty()) dir.write("handsets.json", c.handsets);
    auto model = load_from_assets_dir(dir.path());
    ASSERT_FALSE(model.ok()) << c.label;
    const auto& chain = model.error().chain();
    ASSERT_GE(chain.size(), c.chain.size()) << c.label;
    // Read and parse failures carry the reader's or the system's message as cause.
    bool has_cause = c.chain[0].starts_with("read ") || c.chain[0].starts_with("parse ");
    // A read or parse error adds its cause below, so the chain has at least two messages: "layouts
    // syntax" lists one and expects 2, "layouts too deep" lists two and expects 2. Every other
    // error is a single message.
    EXPECT_EQ(chain.size(), has_cause ? std::max<size_t>(2, c.chain.size()) : 1u) << c.label;
    for (size_t i = 0; i < c.chain.size(); ++i) {
      std::string want = c.chain[i];
      // Each placeholder is replaced at its first occurrence only, which is enough because each
      // listed message holds at most one.
      for (auto [tok, val] : {std::pair{std::string("{path}"), dir.path() + "/handsets.json"},
                              std::pair{std::string("{qpath}"), dir.path() + "/query-handsets.json"}}) {
        if (auto pos = want.find(tok); pos != std::string::npos) want.replace(pos, tok.size(), val);
      }
      EXPECT_EQ(chain[i], want) << c.label << ": " << model.error().render();
    }
  }
}

TEST(LoadFromAssetsDirTest, FifoInPlaceOfAFileFailsInsteadOfHanging) {
  ProjectDir dir;
  // A plain read-only open of a FIFO blocks until a writer appears, so the expected error shows
  // the loader checks the file type first.
  ASSERT_EQ(::mkfifo((dir.path() + "/query-handsets.json").c_str(), 0600), 0);
  auto model = load_from_assets_dir(dir.path());
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().chain(), (std::vector<std::string>{"read " + dir.path() + "/query-handsets.json",
                                                             "not a regular file (a FIFO)"}));
}

TEST(LoadFromAssetsDirTest, AcceptsBothQueryFormsAndKeepsEveryEntry) {
  // Five entries: a numeric id, one without a name, a bare string and a repeated id. All are kept
  // unchanged, in both the object form with unrelated keys and the form of an array holding one
  // array.
  const std::string entries =
      R"([{"id": "h1", "name": "Kitchen"}, {"id": 5, "name": "Numeric"}, {"id": "h2"}, "bare", {"id": "h1", "name": "Hall"}])";
  for (const std::string& query :
       {R"({"other": {"x": [1]}, "handsets": )" + entries + R"(, "more": null})", "[" + entries + "]"}) {
    ProjectDir dir;
    dir.write("query-handsets.json", query);
    dir.write("handsets.json", kTwoLayouts);
    auto model = load_from_assets_dir(dir.path());
    ASSERT_TRUE(model.ok()) << model.error().render();
    ASSERT_EQ(model->handset_entries.size(), 5u);
    EXPECT_EQ(model->handset_entries[1], Json::parse(R"({"id": 5, "name": "Numeric"})"));
    EXPECT_EQ(model->handset_entries[3], "bare");
    // Repeated id: the id maps to the last name, both names map to the id.
    EXPECT_EQ(model->handset_names_by_id, (StringMap<std::string>{{"h1", "Hall"}}));
    EXPECT_EQ(model->handset_ids_by_name, (StringMap<std::string>{{"Kitchen", "h1"}, {"Hall", "h1"}}));
    // Both layouts are indexed; the null payload gives empty tables.
    ASSERT_NE(model->find("h1"), nullptr);
    ASSERT_NE(model->find("h2"), nullptr);
    EXPECT_TRUE(model->find("h2")->element_infos.empty());
    EXPECT_EQ(model->find("h1")->page_ids_by_name.at("Main"), "p1");
  }
}

TEST(LoadFromAssetsDirTest, NameMapsTableCases) {
  // A repeated name maps to the last id, empty strings stay as keys, and entries lacking an id or
  // having a non-string name are skipped.
  auto maps = build_name_maps(Json::parse(
      R"([{"id": "a", "name": "Same"}, {"id": "b", "name": "Same"}, {"id": "", "name": ""}, {"name": "x"}, {"id": "c", "name": 3}])")
                                  .get<std::vector<Json>>());
  EXPECT_EQ(maps.ids_by_name, (StringMap<std::string>{{"Same", "b"}, {"", ""}}));
  EXPECT_EQ(maps.names_by_id, (StringMap<std::string>{{"a", "Same"}, {"b", "Same"}, {"", ""}}));
}

TEST(LoadFromAssetsDirTest, UnlistedLayoutsAndDuplicateKeys) {
  ProjectDir dir;
  dir.write("query-handsets.json", R"({"handsets": []})");
  // "u" appears twice: the later entry counts. "v" has no payload: no tables.
  dir.write("handsets.json", R"({"u": {"handset": {"elements": [{"id": "old"}]}},
                                 "v": {"other": 1},
                                 "u": {"handset": {"elements": [{"id": "new"}]}}})");
  // The path is joined as given, so a trailing slash leaves "//" in handsets_path. Layouts absent
  // from the query are still indexed.
  auto model = load_from_assets_dir(dir.path() + "/");
  ASSERT_TRUE(model.ok()) << model.error().render();
  EXPECT_EQ(model->handsets_path, dir.path() + "//handsets.json");
  EXPECT_TRUE(model->handset_ids_by_name.empty());
  ASSERT_NE(model->find("u"), nullptr);
  EXPECT_EQ(model->find("u")->element_infos.count("new"), 1u);
  EXPECT_EQ(model->find("u")->element_infos.count("old"), 0u);
  EXPECT_EQ(model->find("v"), nullptr);
}

}  // namespace
}  // namespace pelmora::handset

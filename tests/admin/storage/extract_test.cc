/*
 * Tests extract_project_archive, which unpacks an uploaded zip into a new stage directory beside
 * the project and consumes the archive, and tests normalize_entry_name, which it uses for entry
 * names. Archives are built with libzip through make_zip, by the separate writer
 * write_independent_zip, or from raw bytes, and each is staged beside the project with the upload
 * prefix. On success the result holds the stage directory. On failure it holds a
 * ProjectExtractionError whose kind and message are checked, and neither the archive nor a stage
 * may remain. The project itself is never touched.
 */
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "admin/storage/extract.h"
#include "admin/storage/staging.h"
#include "admin/storage/support.h"

namespace pelmora::admin::storage {
namespace {

namespace fs = std::filesystem;
using testing::make_zip;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::tree;
using testing::write_file;
using testing::ZipEntry;
using Kind = ProjectExtractionError::Kind;
using Tree = std::map<std::string, std::string>;

// S_IFLNK type bits with 0777, placed in an entry's Unix mode to mark it as a symbolic link.
constexpr uint32_t kLink = S_IFLNK | 0777;
// Repetitive text, so that deflate actually shrinks it.
const std::string kText = "hello hello hello hello hello hello hello world";

// A project directory with content, and archives staged beside it the way
// the upload route stages them.
class Extraction : public ::testing::Test {
 protected:
  // The project holds old.txt so each test can show that extraction leaves the live project alone.
  void SetUp() override { write_file(project_ / "old.txt", "old project"); }

  StagedPath stage_archive() {
    // The archive is created in the project's parent with the upload prefix, the same place the
    // route stages uploads.
    Result<StagedFile> f = tempfile_in_parent(project_, kProjectUploadPrefix);
    EXPECT_TRUE(f.ok());
    return std::move(*f).into_guard();
  }
  StagedPath archive_of(const std::vector<ZipEntry>& entries) {
    StagedPath a = stage_archive();
    make_zip(a.path(), entries);
    return a;
  }
  StagedPath archive_bytes(const std::string& bytes) {
    StagedPath a = stage_archive();
    write_file(a.path(), bytes);
    return a;
  }
  ExtractionResult extract(StagedPath archive, std::optional<std::string> password = std::nullopt,
                           ExtractionLimits limits = {}) {
    // The archive is moved in, so the caller's StagedPath no longer owns it after this call.
    return extract_project_archive(std::move(archive), project_, password, limits);
  }
  // Only the untouched project directory is left beside it.
  void expect_nothing_left() {
    // Only project may remain in www: neither the consumed archive nor a stage directory.
    EXPECT_EQ(names_in(tmp_ / "www"), std::vector<std::string>{"project"});
    EXPECT_EQ(tree(project_), (Tree{{"old.txt", "old project"}}));
  }
  static const ProjectExtractionError* failure(const ExtractionResult& r) {
    return std::get_if<ProjectExtractionError>(&r);
  }

  TempDir tmp_;
  fs::path project_ = tmp_ / "www/project";
};

// Normalisation is purely lexical. For example, "a/../b.txt" drops "a" and gives "b.txt", and
// "a/.." collapses to the empty name. A name is refused if it would climb above the root ("..",
// "../x", "a/../../x"), is absolute, holds a backslash, or holds a NUL byte, which is why that
// case's string is built with an explicit length of 3.
TEST(EntryNames, NormalisedLexicallyOrRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a//./b.txt", "a/b.txt"},
      {"a/../b.txt", "b.txt"},
      {"a/b/", "a/b"},
      {"./", ""},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/abs", std::nullopt},
      {"dir\\x", std::nullopt},
      {"..\\..\\x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"..", std::nullopt},
      {"a/..", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_entry_name(c.name), c.want) << c.name;
}

TEST_F(Extraction, GoodArchiveExtractedExactlyBesideTheProject) {
  StagedPath archive = archive_of({
      {.name = "assets/", .directory = true},
      {.name = "assets/images/logo.png", .data = "PNG\x01\x02"},
      {.name = "query-handsets.json", .data = "{\"handsets\":[]}"},
      {.name = "./handsets.json", .data = "{}"},
      {.name = "empty.txt", .data = ""},
      {.name = "a/./b/../c.txt", .data = kText},
      {.name = "../evil.txt", .data = "out"},
      {.name = "/tmp/evil.txt", .data = "abs"},
      {.name = "x\\y.txt", .data = "backslash"},
      // A link entry is never made a link, so the next entry stays inside.
      {.name = "lnk", .data = tmp_.path().string(), .unix_mode = kLink},
      {.name = "lnk/inside.txt", .data = "in"},
      {.name = "dup.txt", .data = "first"},
      {.name = "./dup.txt", .data = "second"},
  });
  const fs::path archive_path = archive.path();
  ExtractionResult r = extract(std::move(archive));
  ASSERT_FALSE(failure(r)) << failure(r)->error.render();
  const StagedPath& staged = std::get<StagedPath>(r);
  // The stage directory is created in www, beside the project, with the stage prefix and six
  // random characters.
  EXPECT_EQ(staged.path().parent_path(), tmp_ / "www");
  EXPECT_TRUE(std::regex_match(staged.path().filename().string(), std::regex("\\.pelmora-project-stage-[A-Za-z0-9]{6}")));
  // Only names that normalise safely appear. The ../, absolute and backslash entries were skipped
  // rather than failing the whole archive.
  EXPECT_EQ(tree(staged.path()), (Tree{
                                     {"a", "<dir>"},
                                     {"a/c.txt", kText},
                                     {"assets", "<dir>"},
                                     {"assets/images", "<dir>"},
                                     {"assets/images/logo.png", "PNG\x01\x02"},
                                     {"dup.txt", "second"},
                                     {"empty.txt", ""},
                                     {"handsets.json", "{}"},
                                     {"lnk", "<dir>"},
                                     {"lnk/inside.txt", "in"},
                                     {"query-handsets.json", "{\"handsets\":[]}"},
                                 }));
  // A successful extraction also removes the uploaded archive.
  EXPECT_FALSE(fs::exists(archive_path));
  EXPECT_FALSE(fs::exists(tmp_ / "www/evil.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "inside.txt"));
  EXPECT_EQ(tree(project_), (Tree{{"old.txt", "old project"}}));
}

TEST_F(Extraction, HostileArchivesRefusedLeavingNothing) {
  // Builds by hand an archive ending with a zip64 end record and locator, whose two entry counts
  // claim 2^40 = 1099511627776 entries. The classic end record after them is saturated with 0xFFFF
  // and 0xFFFFFFFF so that a reader must follow the zip64 record.
  std::string zip64_bomb;
  {
    // End records claiming 2^40 entries; the reader would try to allocate them.
    auto put = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) zip64_bomb += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    zip64_bomb += "PK\x06\x06";
    put(44, 8), put(45, 2), put(45, 2), put(0, 4), put(0, 4), put(1ull << 40, 8), put(1ull << 40, 8), put(0, 8),
        put(0, 8);
    zip64_bomb += "PK\x06\x07";
    put(0, 4), put(0, 8), put(1, 4);
    zip64_bomb += "PK\x05\x06";
    put(0, 2), put(0, 2), put(0xFFFF, 2), put(0xFFFF, 2), put(0xFFFFFFFF, 4), put(0xFFFFFFFF, 4), put(0, 2);
  }
  // A bare 22-byte end record with every field zero: a valid archive with no entries.
  const std::string empty_archive = std::string("PK\x05\x06", 4) + std::string(18, '\0');

  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::optional<std::string> raw;
    ExtractionLimits limits;
    Kind kind;
    // Archives in which every entry is skipped, or that have no entries, fail with kNoFiles rather
    // than yielding an empty stage.
    std::string message;  // outermost; for kOther a part of the rendered chain
  } cases[] = {
      {"traversal", {{.name = "../x.txt", .data = "x"}, {.name = "a/../../y.txt", .data = "y"}}, {}, {},
       Kind::kNoFiles, std::string(kNoFilesMessage)},
      {"absolute", {{.name = "/etc/x.txt", .data = "x"}}, {}, {}, Kind::kNoFiles, std::string(kNoFilesMessage)},
      {"backslash", {{.name = "..\\x.txt", .data = "x"}}, {}, {}, Kind::kNoFiles, std::string(kNoFilesMessage)},
      {"symlink", {{.name = "passwd", .data = "/etc/passwd", .unix_mode = kLink}}, {}, {}, Kind::kNoFiles,
       std::string(kNoFilesMessage)},
      {"directories only", {{.name = "a/", .directory = true}, {.name = "a/b/", .directory = true}}, {}, {},
       Kind::kNoFiles, std::string(kNoFilesMessage)},
      {"no entries", {}, empty_archive, {}, Kind::kNoFiles, std::string(kNoFilesMessage)},
      {"too many entries",
       {{.name = "1", .data = "1"}, {.name = "2", .data = "2"}, {.name = "3", .data = "3"}, {.name = "4", .data = "4"}},
       {}, {.max_entries = 3}, Kind::kOther, "archive lists 4 entries, more than 3"},
      {"zip64 entry count", {}, zip64_bomb, {}, Kind::kOther, "archive lists 1099511627776 entries"},
      {"decompresses past the limit", {{.name = "a", .data = "1234"}, {.name = "b", .data = "1234567"}}, {},
       {.max_total_bytes = 10}, Kind::kTooLarge, std::string(kTooLargeMessage)},
      {"not an archive", {}, std::string("this is not a zip file at all, sorry"), {}, Kind::kOther, "read uploaded archive"},
      {"zero bytes", {}, std::string(), {}, Kind::kOther, "read uploaded archive"},
      {"encrypted, no password",
       {{.name = "a.txt", .data = kText, .encryption = ZIP_EM_AES_256, .password = "secret"}}, {}, {}, Kind::kOther,
       "open archive entry a.txt"},
  };
  // Cases with raw bytes bypass make_zip and are written as they are.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StagedPath archive = c.raw ? archive_bytes(*c.raw) : archive_of(c.entries);
    ExtractionResult r = extract(std::move(archive), std::nullopt, c.limits);
    const ProjectExtractionError* e = failure(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind);
    // kOther errors carry a chain, so only a part of the rendered chain is matched. The other
    // kinds are matched on their outermost message exactly.
    if (c.kind == Kind::kOther) {
      EXPECT_NE(e->error.render().find(c.message), std::string::npos) << e->error.render();
    } else {
      EXPECT_EQ(e->error.message(), c.message);
    }
    // Every refusal, whether by limit, by format or for lack of files, must leave only the
    // untouched project.
    expect_nothing_left();
  }
}

// The limit is inclusive: 4 + 6 = 10 bytes equals max_total_bytes = 10 and passes, whereas 4 + 7 =
// 11 in the hostile cases fails with kTooLarge.
TEST_F(Extraction, DecompressedLimitIsInclusive) {
  ExtractionResult r = extract(archive_of({{.name = "a", .data = "1234"}, {.name = "b", .data = "123456"}}),
                               std::nullopt, {.max_total_bytes = 10});
  ASSERT_FALSE(failure(r));
  EXPECT_EQ(tree(std::get<StagedPath>(r).path()), (Tree{{"a", "1234"}, {"b", "123456"}}));
}

TEST_F(Extraction, PasswordsForBothCiphers) {
  // Traditional PKWARE, AES-256 and AES-128 each get a correct password and then a wrong one. The
  // password is non-ASCII, so its bytes go through unchanged.
  for (uint16_t cipher : {static_cast<uint16_t>(ZIP_EM_TRAD_PKWARE), static_cast<uint16_t>(ZIP_EM_AES_256),
                          static_cast<uint16_t>(ZIP_EM_AES_128)}) {
    SCOPED_TRACE(cipher);
    // A plain entry sits beside the encrypted one, so one archive mixes protected and unprotected
    // entries.
    std::vector<ZipEntry> entries = {{.name = "dir/a.txt", .data = kText, .encryption = cipher, .password = "päss"},
                                     {.name = "plain.txt", .data = "plain"}};
    {
      ExtractionResult r = extract(archive_of(entries), "päss");
      ASSERT_FALSE(failure(r)) << failure(r)->error.render();
      EXPECT_EQ(tree(std::get<StagedPath>(r).path()),
                (Tree{{"dir", "<dir>"}, {"dir/a.txt", kText}, {"plain.txt", "plain"}}));
    }
    {
      ExtractionResult r = extract(archive_of(entries), "wrong");
      const ProjectExtractionError* e = failure(r);
      ASSERT_NE(e, nullptr);
      if (cipher == ZIP_EM_TRAD_PKWARE) {
        // The traditional check is one byte: a wrong password now and then
        // passes it and then fails while the data is read.
        EXPECT_TRUE(e->kind == Kind::kInvalidPassword || e->kind == Kind::kOther);
      } else {
        EXPECT_EQ(e->kind, Kind::kInvalidPassword);
        EXPECT_EQ(e->error.message(), kInvalidPasswordMessage);
      }
      expect_nothing_left();
    }
  }
  // A password given for a plain archive is ignored.
  ExtractionResult r = extract(archive_of({{.name = "p.txt", .data = "p"}}), "unused");
  ASSERT_FALSE(failure(r));
  EXPECT_EQ(tree(std::get<StagedPath>(r).path()), (Tree{{"p.txt", "p"}}));
}

// The reader takes passwords as C strings; one holding NUL must not pass
// as its part before the NUL.
TEST_F(Extraction, PasswordHoldingNulIsNotCutShort) {
  // Seven bytes, with a NUL after "pw". If it were read as a C string it would match the real
  // password "pw".
  const std::string cut("pw\0tail", 7);
  {
    StagedPath archive = archive_of({{.name = "a.txt", .data = kText, .encryption = ZIP_EM_TRAD_PKWARE, .password = "pw"}});
    ExtractionResult r = extract(std::move(archive), cut);
    ASSERT_NE(failure(r), nullptr);
    EXPECT_EQ(failure(r)->kind, Kind::kInvalidPassword);
  }
  {
    StagedPath archive = stage_archive();
    // The AES case uses the separate writer with default AES options, so the check does not depend
    // on libzip's own AES writer.
    testing::write_independent_zip(archive.path(), {{"a.txt", kText, 0, testing::AesOptions{}}}, "pw");
    ExtractionResult r = extract(std::move(archive), cut);
    ASSERT_NE(failure(r), nullptr);
    EXPECT_EQ(failure(r)->kind, Kind::kInvalidPassword);
  }
  expect_nothing_left();
}

// Writes zero over the CRC of the archive's only entry, in its local and
// central headers, as some writers do for AES entries.
void zero_crc(std::string& zip) {
  // Assumes a single entry, so the first local and central headers belong to it.
  size_t local = zip.find(std::string("PK\x03\x04", 4));
  size_t central = zip.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  // By the zip format, the CRC-32 is at offset 14 in a local header and at offset 16 in a central
  // header.
  zip.replace(local + 14, 4, std::string(4, '\0'));
  zip.replace(central + 16, 4, std::string(4, '\0'));
}

// Flips one byte of the first entry's cipher text (past a 16-byte salt and
// the 2-byte password check).
void tamper(std::string& zip) {
  size_t local = zip.find(std::string("PK\x03\x04", 4));
  ASSERT_NE(local, std::string::npos);
  // A local header has 30 fixed bytes, followed by the name and the extra field, whose lengths are
  // read at offsets 26 and 28. Their sum gives the start of the entry data.
  size_t data = local + 30 + static_cast<unsigned char>(zip[local + 26]) + static_cast<unsigned char>(zip[local + 28]);
  // Skips the 16-byte salt and the 2-byte password check, then flips one bit three bytes into the
  // cipher text.
  zip[data + 16 + 2 + 3] ^= 0x01;
}

TEST_F(Extraction, AesEntriesWithZeroCrcAreCheckedByTheirCode) {
  const fs::path model = tmp_ / "model.zip";
  make_zip(model, {{.name = "a.txt", .data = kText, .encryption = ZIP_EM_AES_256, .password = "pw"}});
  std::string bytes = read_file(model);
  {
    // With its CRC intact the reader itself catches a flipped byte.
    std::string tampered = bytes;
    tamper(tampered);
    // With the CRC left intact, the tampered entry fails as kOther, before the CRC has been
    // zeroed.
    ExtractionResult r = extract(archive_bytes(tampered), "pw");
    ASSERT_NE(failure(r), nullptr);
    EXPECT_EQ(failure(r)->kind, Kind::kOther);
    expect_nothing_left();
  }
  zero_crc(bytes);
  {
    // A zero CRC on an AES entry is accepted rather than reported as a mismatch.
    ExtractionResult r = extract(archive_bytes(bytes), "pw");
    ASSERT_FALSE(failure(r)) << failure(r)->error.render();
    EXPECT_EQ(tree(std::get<StagedPath>(r).path()), (Tree{{"a.txt", kText}}));
  }
  // With the CRC zeroed, tampering can only be caught by the authentication code, and the root of
  // the error chain names it.
  tamper(bytes);
  ExtractionResult r = extract(archive_bytes(bytes), "pw");
  const ProjectExtractionError* e = failure(r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, Kind::kOther);
  EXPECT_EQ(e->error.chain().back(), "authentication code does not match");
  expect_nothing_left();
}

// Every WinZip AES variant, as an independent writer makes it: the whole
// matrix in one archive, each entry checked byte for byte.
TEST_F(Extraction, AesEntriesOfEveryKindAreExtractedWhole) {
  const size_t sizes[] = {0, 1, 19, 20, 4096, 1 << 20};
  std::vector<testing::IndependentEntry> entries;
  Tree want;
  uint32_t seed = 0;
  // Strength 1, 2 and 3 give directory names aes128, aes192 and aes256 (64 + 64 * strength). Each
  // strength is crossed with versions AE-1 and AE-2 and with stored (0) and deflated (8) data.
  // That makes 12 directories of 6 sizes each, or 72 encrypted entries.
  for (int strength : {1, 2, 3}) {
    for (int version : {1, 2}) {
      for (int method : {0, 8}) {
        const std::string dir = "aes" + std::to_string(64 + 64 * strength) + "/ae" + std::to_string(version) +
                                (method == 0 ? "/stored" : "/deflated");
        // For "aes256/ae2/stored", find gives "aes256" and rfind gives "aes256/ae2", so every
        // level of the path is expected as a directory.
        want[dir.substr(0, dir.find('/'))] = "<dir>";
        want[dir.substr(0, dir.rfind('/'))] = "<dir>";
        want[dir] = "<dir>";
        for (size_t size : sizes) {
          const std::string name = dir + "/" + std::to_string(size) + ".bin";
          // Each entry gets its own seed, so no two entries share content.
          std::string data = testing::noise(size, ++seed);
          entries.push_back({name, data, method, testing::AesOptions{strength, version}});
          want[name] = std::move(data);
        }
      }
    }
  }
  // One plain deflated entry is added after the AES entries.
  entries.push_back({"plain.txt", kText, 8});
  want["plain.txt"] = kText;
  StagedPath archive = stage_archive();
  testing::write_independent_zip(archive.path(), entries, "pässword");
  ExtractionResult r = extract(std::move(archive), "pässword");
  ASSERT_FALSE(failure(r)) << failure(r)->error.render();
  EXPECT_EQ(tree(std::get<StagedPath>(r).path()), want);
}

TEST_F(Extraction, AesEntriesThatFailTheirChecksAreRefused) {
  using testing::AesOptions;
  struct Case {
    std::string what;
    size_t size;
    int method;
    AesOptions aes;
    std::string password;
    Kind kind;
    std::string cause;  // root of the chain, for kOther
  } cases[] = {
      {"tampered, stored, AE-2", 20, 0, {.strength = 3, .version = 2, .tamper = true}, "pw", Kind::kOther,
       "authentication code does not match"},
      {"tampered, stored, AE-1", 4096, 0, {.strength = 1, .version = 1, .tamper = true}, "pw", Kind::kOther,
       "authentication code does not match"},
      {"tampered, deflated, AE-2", 20, 8, {.strength = 2, .version = 2, .tamper = true}, "pw", Kind::kOther,
       "authentication code does not match"},
      {"tampered, deflated, AE-1", 4096, 8, {.strength = 3, .version = 1, .tamper = true}, "pw", Kind::kOther,
       "authentication code does not match"},
      {"AE-1 with a wrong CRC, stored", 4096, 0, {.strength = 3, .version = 1, .bad_crc = true}, "pw", Kind::kOther,
       "CRC error"},
      {"AE-1 with a wrong CRC, deflated", 19, 8, {.strength = 1, .version = 1, .bad_crc = true}, "pw", Kind::kOther,
       "CRC error"},
      {"wrong password, stored", 4096, 0, {.strength = 3, .version = 2}, "wrong", Kind::kInvalidPassword, ""},
      {"wrong password, deflated", 4096, 8, {.strength = 1, .version = 1}, "wrong", Kind::kInvalidPassword, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StagedPath archive = stage_archive();
    testing::write_independent_zip(archive.path(),
                                   {{"first.txt", kText, 8}, {"entry.bin", testing::noise(c.size, 7), c.method, c.aes}},
                                   "pw");
    ExtractionResult r = extract(std::move(archive), c.password);
    const ProjectExtractionError* e = failure(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind);
    if (c.kind == Kind::kOther) {
      // For kOther, the root of the chain must be the specific check that failed: the
      // authentication code for tampered data, or the CRC for AE-1 entries carrying a wrong CRC.
      EXPECT_EQ(e->error.chain().back(), c.cause) << e->error.render();
    }
    expect_nothing_left();
  }
}

// A NUL inside a name must not cut it short: the whole name is judged, and
// such an entry is skipped like any other unsafe one.
TEST_F(Extraction, NamesHoldingNulAreSkipped) {
  {
    StagedPath archive = stage_archive();
    // The names are 18, 3 and 11 bytes long, each with a NUL inside. Cut at the NUL they would
    // read "ok" or "dir/", but judged whole they are refused and skipped, so only good.txt is
    // extracted.
    testing::write_independent_zip(archive.path(), {{std::string("ok\0../../evil9.txt", 18), "evil"},
                                                    {std::string("ok\0", 3), "cut"},
                                                    {std::string("dir/\0/x.txt", 11), "x"},
                                                    {"good.txt", "good"}});
    ExtractionResult r = extract(std::move(archive));
    ASSERT_FALSE(failure(r)) << failure(r)->error.render();
    EXPECT_EQ(tree(std::get<StagedPath>(r).path()), (Tree{{"good.txt", "good"}}));
    // The first name would climb two levels from the stage directory to tmp_. Nothing besides www
    // may appear there.
    EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"www"});
  }

  // Only such names: nothing to install.
  StagedPath only = stage_archive();
  testing::write_independent_zip(only.path(), {{std::string("ok\0../../evil9.txt", 18), "evil"}});
  ExtractionResult none = extract(std::move(only));
  ASSERT_NE(failure(none), nullptr);
  // Once every entry has been skipped, the result is kNoFiles, as it is for an archive of
  // traversal names.
  EXPECT_EQ(failure(none)->kind, Kind::kNoFiles);
  expect_nothing_left();
}

}  // namespace
}  // namespace pelmora::admin::storage

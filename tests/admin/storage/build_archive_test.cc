/*
 * Tests stage_project_archive_in, which packs a project directory into a zip archive staged in a
 * chosen directory. It also tests the round trip back through extract_project_archive. Built
 * archives are opened read-only with libzip to check entry names, compression methods, Unix modes
 * in the external attributes and DOS timestamps. Two builds of one tree are compared byte for byte
 * to show the output is repeatable. Refusals of links, special files and a missing project are
 * checked to leave nothing behind in the output directory.
 */
#include <sys/stat.h>
#include <zip.h>

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "admin/storage/build_archive.h"
#include "admin/storage/extract.h"
#include "admin/storage/support.h"
#include "testing/file_times.h"

namespace pelmora::admin::storage {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::tree;
using testing::write_file;
using Tree = std::map<std::string, std::string>;

// Opens an archive read-only with ZIP_CHECKCONS, so a structurally inconsistent archive fails to
// open. The error code is discarded and za stays null on failure, which is why each test asserts
// za before using it.
struct ZipReader {
  explicit ZipReader(const fs::path& p) {
    int err = 0;
    za = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  }
  ~ZipReader() {
    // zip_discard closes the handle without writing anything back to the archive.
    if (za) zip_discard(za);
  }
  zip_t* za = nullptr;
};

TEST(DownloadArchive, EntriesModesTimesAndCompression) {
  TempDir tmp;
  fs::path project = tmp / "project";
  write_file(project / "images/logo.png", std::string(5000, 'x'));
  fs::path out_dir = tmp / "out";
  fs::create_directory(out_dir);

  Result<StagedPath> built = stage_project_archive_in(project, out_dir);
  ASSERT_TRUE(built.ok()) << built.error().render();
  EXPECT_EQ(built->path().parent_path(), out_dir);
  EXPECT_TRUE(std::regex_match(built->path().filename().string(),
                               std::regex("\\.pelmora-project-download-[A-Za-z0-9]{6}")));
  // Only the owner may read or write the staged archive.
  EXPECT_EQ(mode_of(built->path()), 0600u);

  ZipReader zr(built->path());
  ASSERT_NE(zr.za, nullptr);
  // Two entries: one for the subdirectory and one for the file. The project root itself gets no
  // entry.
  ASSERT_EQ(zip_get_num_entries(zr.za, 0), 2);
  const auto stamps = testing::dos_stamps(built->path());
  struct Want {
    std::string name;
    uint32_t mode;
    uint16_t method;
  } want[] = {{"images/", 040755, ZIP_CM_STORE}, {"images/logo.png", 0100644, ZIP_CM_DEFLATE}};
  for (zip_uint64_t i = 0; i < 2; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(zr.za, i, 0, &st), 0);
    EXPECT_EQ(std::string(st.name), want[i].name);
    EXPECT_EQ(st.comp_method, want[i].method);
    EXPECT_EQ(st.encryption_method, ZIP_EM_NONE);
    ASSERT_TRUE(stamps.count(want[i].name)) << want[i].name;
    // Every entry carries the fixed DOS epoch stamp rather than its file's own time. This is what
    // lets two builds of the same tree compare equal byte for byte in the round-trip test.
    EXPECT_TRUE(stamps.at(want[i].name) == testing::kDosEpoch) << want[i].name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    ASSERT_EQ(zip_file_get_external_attributes(zr.za, i, 0, &opsys, &attr), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // With opsys set to Unix, the mode sits in the high 16 bits of the external attributes.
    EXPECT_EQ(attr >> 16, want[i].mode);
  }
  fs::path path = built->path();
  // Releasing the guard removes the staged archive from disk, as the next line checks.
  built->reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(DownloadArchive, EmptyProjectGivesAValidEmptyArchive) {
  TempDir tmp;
  fs::create_directory(tmp / "project");
  Result<StagedPath> built = stage_project_archive_in(tmp / "project", tmp.path());
  ASSERT_TRUE(built.ok()) << built.error().render();
  // 22 bytes is exactly one bare end-of-central-directory record, so an empty project yields that
  // record and nothing else.
  EXPECT_EQ(fs::file_size(built->path()), 22u);
  ZipReader zr(built->path());
  ASSERT_NE(zr.za, nullptr);
  EXPECT_EQ(zip_get_num_entries(zr.za, 0), 0);
}

TEST(DownloadArchive, RefusesLinksSpecialFilesAndMissingDirectoryLeavingNoFile) {
  TempDir tmp;
  fs::path out_dir = tmp / "out";
  fs::create_directory(out_dir);
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string rel;  // the offending entry, empty for a missing directory
  } cases[] = {
      {"link to a file", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p / "sub/host"); }, "sub/host"},
      {"link to a directory", [](const fs::path& p) { fs::create_directory_symlink("/etc", p / "etc"); }, "etc"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / "sub/pipe").c_str(), 0600), 0); }, "sub/pipe"},
      {"missing", [](const fs::path& p) { fs::remove_all(p); }, ""},
  };
  // Each case rebuilds the project with sub/a.txt, so the offending entry sits beside an ordinary
  // file and must be caught among valid ones. Both links point outside the project.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path project = tmp / "project";
    fs::remove_all(project);
    write_file(project / "sub/a.txt", "a");
    c.make(project);
    Result<StagedPath> built = stage_project_archive_in(project, out_dir);
    ASSERT_FALSE(built.ok());
    // A missing project has no offending entry to name, so for that case only the failure and the
    // empty output directory are checked.
    if (!c.rel.empty()) {
      EXPECT_EQ(built.error().message(),
                "project export does not support symlink or special entry " + (project / c.rel).string());
    }
    // A refused build must not leave a partial archive in out_dir.
    EXPECT_EQ(names_in(out_dir), std::vector<std::string>{});
  }
}

TEST(DownloadArchive, RoundTripThroughUploadExtraction) {
  TempDir tmp;
  fs::path real = tmp / "real-project";
  write_file(real / "query-handsets.json", "{\"handsets\":[]}");
  write_file(real / "handsets.json", "{}");
  write_file(real / "images/a/b/deep.png", std::string(70000, '\x7f') + "end");
  write_file(real / "images/empty.txt", "");
  write_file(real / "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt", "utf-8 name");
  fs::create_directories(real / "empty-dir");
  // The project directory may itself be a link to the real one.
  fs::create_directory_symlink(real, tmp / "project");

  // The same project is built twice, and the two archives must be identical byte for byte.
  Result<StagedPath> first = stage_project_archive_in(tmp / "project", tmp.path());
  ASSERT_TRUE(first.ok()) << first.error().render();
  Result<StagedPath> second = stage_project_archive_in(tmp / "project", tmp.path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(read_file(first->path()), read_file(second->path()));

  // Extraction consumes the first archive. The restored tree must then match the real one,
  // including the empty file, the empty directory, the deep path and the multibyte name.
  ExtractionResult r = extract_project_archive(std::move(*first), tmp / "restored", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<StagedPath>(r)) << std::get<ProjectExtractionError>(r).error.render();
  EXPECT_EQ(tree(std::get<StagedPath>(r).path()), tree(real));
}

// The project's files and directories, and then the archive as uploaded,
// dated 2040: on 32-bit ARM the stat family (ours and the one libzip's file
// sources use) fails for them with the system's 32-bit time_t. Download and
// upload work all the same.
TEST(DownloadArchive, FilesDatedAfter2038) {
  TempDir tmp;
  constexpr int64_t k2040 = 2214131696'000'000'000;  // 2040-02-29T12:34:56Z
  const fs::path project = tmp / "project";
  write_file(project / "handsets.json", "{}");
  write_file(project / "images/logo.png", std::string(5000, 'x'));
  // The project directory and its subdirectory get the same time as the files, so stat on
  // directories as well as on files meets the late date.
  for (const fs::path& p : {project / "handsets.json", project / "images/logo.png", project / "images", project}) {
    ASSERT_TRUE(pelmora::testing::set_file_time(p.string(), k2040)) << p;
  }
  Result<StagedPath> built = stage_project_archive_in(project, tmp.path());
  ASSERT_TRUE(built.ok()) << built.error().render();
  // The built archive is dated late as well, so the stat of the upload during extraction meets the
  // same case.
  ASSERT_TRUE(pelmora::testing::set_file_time(built->path().string(), k2040));

  ExtractionResult r = extract_project_archive(std::move(*built), tmp / "restored", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<StagedPath>(r)) << std::get<ProjectExtractionError>(r).error.render();
  EXPECT_EQ(tree(std::get<StagedPath>(r).path()), tree(project));
}

}  // namespace
}  // namespace pelmora::admin::storage

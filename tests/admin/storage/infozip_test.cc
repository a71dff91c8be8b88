// Archives made by the Info-ZIP command-line tool, the usual way an
// operator packs a project by hand.
#include <unistd.h>

#include <gtest/gtest.h>

#include "admin/storage/extract.h"
#include "admin/storage/staging.h"
#include "admin/storage/support.h"

namespace pelmora::admin::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tree;
using testing::write_file;
using Kind = ProjectExtractionError::Kind;

// The tool is found at this fixed path; if it is not executable, the test is skipped.
constexpr const char* kZip = "/usr/bin/zip";

TEST(InfoZipArchives, TraditionalPasswordAndPlainTrees) {
  if (::access(kZip, X_OK) != 0) GTEST_SKIP() << "zip is not installed";
  TempDir tmp;
  const fs::path src = tmp / "src";
  write_file(src / "query-handsets.json", "{\"handsets\":[]}");
  write_file(src / "images/logo.png", std::string(3000, 'L'));
  write_file(src / "images/empty.bin", "");
  // The source tree is recorded before zipping, so it serves as the expected result of every
  // successful case.
  const std::map<std::string, std::string> want = testing::tree(src);
  const fs::path project = tmp / "www/project";

  struct Case {
    std::vector<std::string> zip_args;
    std::optional<std::string> password;
    std::optional<Kind> failure;
  } cases[] = {
      {{"-q", "-r"}, std::nullopt, std::nullopt},
      {{"-q", "-r", "-P", "s3cret"}, "s3cret", std::nullopt},
      {{"-q", "-r", "-P", "s3cret"}, std::nullopt, Kind::kOther},
  };
  for (const Case& c : cases) {
    Result<StagedFile> staged = tempfile_in_parent(project, kProjectUploadPrefix);
    ASSERT_TRUE(staged.ok());
    StagedPath archive = std::move(*staged).into_guard();
    fs::remove(archive.path());  // zip refuses to add to an empty file
    std::vector<std::string> args = c.zip_args;
    args.push_back(archive.path().string());
    args.push_back(".");
    // The command becomes zip, the options, the archive, then ".", run inside src so that entry
    // names are relative.
    args.insert(args.begin(), kZip);
    ASSERT_EQ(testing::run_program(args, src), 0);

    ExtractionResult r = extract_project_archive(std::move(archive), project, c.password);
    // Encrypted entries with no password fail as kOther, not kInvalidPassword, and the archive is
    // consumed, so www must end up empty.
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<ProjectExtractionError>(r));
      EXPECT_EQ(std::get<ProjectExtractionError>(r).kind, *c.failure);
      EXPECT_EQ(testing::names_in(tmp / "www"), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(std::holds_alternative<StagedPath>(r)) << std::get<ProjectExtractionError>(r).error.render();
      EXPECT_EQ(tree(std::get<StagedPath>(r).path()), want);
    }
  }
}

}  // namespace
}  // namespace pelmora::admin::storage

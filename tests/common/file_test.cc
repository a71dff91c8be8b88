#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "testing/file_times.h"

namespace pelmora::file {
namespace {

// Every kind of path a reader may be handed, against a 16-byte limit. None
// of them may block, and none may read more than the limit.
TEST(ReadAllTest, RegularFilesOnlyAndNoMoreThanTheLimit) {
  testing::TempDir dir;
  const std::string at = (dir / "f").string();
  // A FIFO with a writer holding it open: a blocking open or read would wait
  // for data that never comes.
  int writer = -1;
  struct Case {
    const char* name;
    std::function<void()> make;
    ReadOptions options;
    std::string content;  // expected, when the read succeeds
    std::string error;    // expected message otherwise
    int os_error = 0;
  } cases[] = {
      {"small file", [&] { testing::write_file(at, "{\"a\": 1}"); }, {}, "{\"a\": 1}", ""},
      {"exactly the limit", [&] { testing::write_file(at, std::string(16, 'k')); }, {.secret = true},
       std::string(16, 'k'), ""},
      {"empty file", [&] { testing::write_file(at, ""); }, {.utf8 = true}, "", ""},
      {"one byte over", [&] { testing::write_file(at, std::string(17, 'k')); }, {}, "", "larger than 16 bytes"},
      {"huge sparse file",
       [&] {
         testing::write_file(at, "");
         std::filesystem::resize_file(at, std::uintmax_t{1} << 40);
       },
       {}, "", "larger than 16 bytes"},
      {"not UTF-8", [&] { testing::write_file(at, "\xff"); }, {.utf8 = true}, "", "stream did not contain valid UTF-8"},
      // A stat through a 32-bit time_t fails for it (32-bit ARM).
      {"dated 2040",
       [&] {
         testing::write_file(at, "late");
         ASSERT_TRUE(testing::set_file_time(at, std::int64_t{2214131696} * 1'000'000'000));
       },
       {}, "late", ""},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", at); }, {}, "",
       "not a regular file (a character device)"},
      {"FIFO without writer", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, {}, "", "not a regular file (a FIFO)"},
      {"FIFO with a silent writer",
       [&] {
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         writer = ::open(at.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(writer, 0);
       },
       {}, "", "not a regular file (a FIFO)"},
      {"directory", [&] { std::filesystem::create_directory(at); }, {}, "", "Is a directory (os error 21)", EISDIR},
      {"missing", [] {}, {}, "", "No such file or directory (os error 2)", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    int err = -1;
    auto r = read_all(at, 16, c.options, &err);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().render();
      EXPECT_EQ(r.value(), c.content);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error});
    }
    EXPECT_EQ(err, c.os_error);
    if (writer >= 0) ::close(writer);
    writer = -1;
    std::filesystem::remove_all(at);
  }
}

}  // namespace
}  // namespace pelmora::file

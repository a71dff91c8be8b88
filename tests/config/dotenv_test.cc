/*
 * Tests the .env support. parse_dotenv turns text into ordered key/value pairs plus a flag saying
 * whether every line was read. find_dotenv walks upward from a directory to the nearest regular
 * file named .env. load_dotenv sets variables from that file but leaves any variable already
 * present in the environment untouched.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include "config/test_env.h"

namespace pelmora::config {
namespace {

using pelmora::testing::ScopedCwd;
using pelmora::testing::ScopedEnv;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Parsing stops at the first bad line: entries before it are kept, later ones are dropped, and
// complete is false. Single quotes keep text literally, while double quotes process escapes. An
// unquoted value ends at " #" but keeps a "#" inside a word. CRLF line endings are accepted.
TEST(Dotenv, Syntax) {
  struct Case {
    const char* text;
    Entries want;
    bool complete;
  };
  const Case cases[] = {
      {"A=1\nB = two \n", {{"A", "1"}, {"B", "two"}}, true},
      {"# comment\n\n   # indented comment\nA=1", {{"A", "1"}}, true},
      {"export A=1\nexport=2", {{"A", "1"}, {"export", "2"}}, true},
      {"A='x # y \\n'", {{"A", "x # y \\n"}}, true},
      {"A=\"a\\nb \\\"q\\\" \\\\\"", {{"A", "a\nb \"q\" \\"}}, true},
      {"A=value # trailing comment\nB=x#y", {{"A", "value"}, {"B", "x#y"}}, true},
      {"A=\"v\" # c", {{"A", "v"}}, true},
      {"A=\r\nB=2\r\n", {{"A", ""}, {"B", "2"}}, true},
      {"A.B_c=1", {{"A.B_c", "1"}}, true},
      {"A=1\nnot a line\nB=2", {{"A", "1"}}, false},
      {"A=1\n1X=2", {{"A", "1"}}, false},
      {"A='open\nB=2", {}, false},
      {"A=\"open", {}, false},
      {"A=\"x\" junk", {}, false},
      {"=1", {}, false},
      {"A=1\nB=\xff", {{"A", "1"}}, false},
  };
  for (const auto& c : cases) {
    auto got = parse_dotenv(c.text);
    EXPECT_EQ(got.entries, c.want) << c.text;
    EXPECT_EQ(got.complete, c.complete) << c.text;
  }
}

// The nearest regular .env wins. A directory named .env closer to the start point is passed over.
TEST(Dotenv, SearchesUpwardsForARegularFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b/c");
  EXPECT_FALSE(find_dotenv(dir / "a/b/c"));
  write_file(dir / "a/.env", "X=1");
  std::filesystem::create_directories(dir / "a/b/.env");  // a directory is not it
  EXPECT_EQ(find_dotenv(dir / "a/b/c"), dir / "a/.env");
  write_file(dir / "a/b/c/.env", "X=2");
  EXPECT_EQ(find_dotenv(dir / "a/b/c"), dir / "a/b/c/.env");
}

// A variable set to the empty string still counts as set and is not replaced. The bad line "!bad"
// stops loading, so the variable after it is never set.
TEST(Dotenv, LoadNeverReplacesASetVariable) {
  ScopedEnv env;
  env.set("PELMORA_TEST_SET", "process");
  env.set("PELMORA_TEST_EMPTY", "");
  env.unset("PELMORA_TEST_NEW");
  env.unset("PELMORA_TEST_AFTER_BAD");
  TempDir dir;
  write_file(dir / ".env",
             "PELMORA_TEST_SET=file\nPELMORA_TEST_EMPTY=file\nPELMORA_TEST_NEW=file\n!bad\nPELMORA_TEST_AFTER_BAD=x\n");
  ScopedCwd cwd(dir.path());
  load_dotenv();
  EXPECT_STREQ(std::getenv("PELMORA_TEST_SET"), "process");
  EXPECT_STREQ(std::getenv("PELMORA_TEST_EMPTY"), "");
  EXPECT_STREQ(std::getenv("PELMORA_TEST_NEW"), "file");
  EXPECT_EQ(std::getenv("PELMORA_TEST_AFTER_BAD"), nullptr);
}

}  // namespace
}  // namespace pelmora::config

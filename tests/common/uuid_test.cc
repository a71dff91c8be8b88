/*
 * Draws 64 random version-4 UUIDs. Each must be lowercase canonical text with version digit 4 and
 * a variant digit of 8, 9, a or b, and all 64 must differ.
 */
#include "common/uuid.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace pelmora::uuid {
namespace {

TEST(UuidTest, CanonicalLowerCaseVersion4Text) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> id = random_v4();
    ASSERT_TRUE(id.ok()) << id.error().render();
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace pelmora::uuid

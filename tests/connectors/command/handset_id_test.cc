// How each connector's handset text becomes a handset id.
#include "connectors/command/handset_id.h"

#include <gtest/gtest.h>

#include "testing/command_model.h"

namespace pelmora::connectors::command {
namespace {

TEST(CommandHandsetId, TheTwoResolutionsSideBySide) {
  // "H1" is a handset id and the name of handset "H2".
  auto model = pelmora::testing::command_model();
  struct Case {
    const char* text;
    const char* from_name;
    const char* from_id_or_name;
  };
  const Case cases[] = {
      {"Home", "H1", "H1"},      // a name
      {"H1", "H2", "H1"},        // an id that is another handset's name
      {"H2", "H2", "H2"},        // an id only
      {"Nowhere", "Nowhere", "Nowhere"},
      {"", "", ""},
      {"home", "home", "home"},  // names are exact text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handset_id_from_name(*model, c.text), c.from_name) << c.text;
    EXPECT_EQ(handset_id_from_id_or_name(*model, c.text), c.from_id_or_name) << c.text;
  }
}

}  // namespace
}  // namespace pelmora::connectors::command

// The legacy restart command line of pelmora-admin: what it accepts is a
// program and arguments, none empty, none holding white space, a shell
// metacharacter or a NUL (the words become C strings for the spawn), and
// its display form reads back to the same command.
#include <string>

#include "admin/bootstrap/bootstrap.h"
#include "common/text.h"
#include "fuzz/fuzz_support.h"

namespace admin = pelmora::admin;
namespace text = pelmora::text;

namespace {

void check_word(const std::string& w) {
  FUZZ_CHECK(!w.empty());
  FUZZ_CHECK(text::is_valid_utf8(w));
  FUZZ_CHECK(w.find('\0') == std::string::npos);
  FUZZ_CHECK(w.find_first_of("\n\r$&;<>`|") == std::string::npos);
  for (size_t i = 0; i < w.size();) FUZZ_CHECK(!text::is_unicode_space(text::decode_utf8(w, i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cmd = admin::parse_legacy_restart_command(pelmora::fuzz::as_text(data, size));
  if (!cmd.ok()) return 0;
  check_word(cmd->program);
  for (const auto& a : cmd->args) check_word(a);
  auto again = admin::parse_legacy_restart_command(cmd->display());
  FUZZ_CHECK(again.ok() && again->program == cmd->program && again->args == cmd->args);
  return 0;
}

// The command line of pelmora-admin: long options only, each falling back
// to its environment variable (read at the call) when absent.
#pragma once

#include <ostream>
#include <variant>

#include "admin/settings.h"

namespace pelmora::admin {

// Either the parsed arguments or the exit status the process must end with
// (0 after --help, 2 for an invalid command line); messages are written to
// `out` (help) and `err` (errors).
std::variant<AdminArgs, int> parse_admin_args(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err);

// parse_admin_args on the process streams; ends the process on anything
// but a successful parse.
AdminArgs parse_admin_args_or_exit(int argc, const char* const* argv);

}  // namespace pelmora::admin

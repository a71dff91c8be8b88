// Random version-4 UUIDs in their canonical text form: 36 characters,
// lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by
// "-". The 122 random bits come from the kernel's random source
// (getrandom), so the text serves as a secret (admin session tokens) as
// well as an identifier (client, connection and backup names).
#pragma once

#include <string>

#include "common/error.h"

namespace pelmora::uuid {

// Errors: the system error of getrandom, which does not fail once the
// kernel's pool is initialised (it waits for that).
Result<std::string> random_v4();

}  // namespace pelmora::uuid

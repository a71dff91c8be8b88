// The mosquitto password-file line of one account: user name, ":" and the
// "$7$" form of a PBKDF2-HMAC-SHA512 hash (101 rounds, 12-byte salt). The
// password itself is never written anywhere.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmora::mqtt_broker {

inline constexpr int kPasswordHashIterations = 101;

// A line with a fresh random salt (no line feed).
Result<std::string> password_file_line(std::string_view user, std::string_view password);

// The same with a given salt (tests, reproducible lines).
Result<std::string> password_file_line_with_salt(std::string_view user, std::string_view password,
                                                 std::string_view salt);

}  // namespace pelmora::mqtt_broker

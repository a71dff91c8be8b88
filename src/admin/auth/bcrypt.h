// bcrypt through libcrypt: hashing a secret with a fresh salt from the OS
// random source, and checking a password against a stored hash. Both block
// for the hash's cost (about 0.25 s at cost 12); run them on a pool.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmora::admin {

inline constexpr int kBcryptCost = 12;

// The "$2b$" form, 60 characters.
Result<std::string> bcrypt_hash(std::string_view secret, int cost = kBcryptCost);

// True when the password verifies against the hash; anything unparsable
// counts as no match.
bool password_matches(const std::string& hash, const std::string& password);

// "$2a$", "$2b$" or "$2y$" at the start of a text of at least 4 bytes.
bool looks_like_bcrypt_hash(std::string_view s);

}  // namespace pelmora::admin

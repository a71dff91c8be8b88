// Checks the authentication code of an AES-encrypted ZIP entry. The ZIP
// reader reports a checksum error at the end of every such entry written
// with a zero CRC, whether or not the data was tampered with, so the code is
// verified on the raw encrypted bytes before that error may be accepted.
#pragma once

#include <string_view>

#include <zip.h>

#include "common/error.h"

namespace pelmora::admin::storage {

enum class AesCheck { kAuthentic, kWrongPassword, kTampered };

// Reads entry index of za raw (still encrypted) and verifies its
// HMAC-SHA1 code with keys derived from password. encryption_method is the
// entry's ZIP_EM_AES_* value.
Result<AesCheck> verify_aes_entry(zip_t* za, zip_uint64_t index, uint16_t encryption_method,
                                  std::string_view password);

}  // namespace pelmora::admin::storage

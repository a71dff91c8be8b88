// WinZip AES entries (AE-1 and AE-2; AES-128, -192 and -256; stored or
// deflated), read from the archive's own bytes: the ZIP reader checks the
// CRC of every such entry, including AE-2 entries whose CRC is zero by
// design, so it cannot tell a sound entry from a tampered one.
#pragma once

#include <memory>
#include <string_view>

#include "admin/storage/central_directory.h"
#include "admin/storage/entry_reader.h"
#include "common/error.h"

namespace pelmora::admin::storage {

// A reader over entry's data in the archive open at fd (which must outlive
// it), or nullptr when the password does not match the entry's verifier.
// The data is decrypted and inflated as it is read; its end is reported only
// after the authentication code (HMAC-SHA1 over the encrypted bytes) matched,
// the size agrees with the directory and, for AE-1, the CRC matched.
Result<std::unique_ptr<EntryReader>> open_aes_entry(int fd, const DirectoryEntry& entry, std::string_view password);

}  // namespace pelmora::admin::storage

// The archive's own records, read without the ZIP reader: a look at the end
// records before the reader loads the whole central directory into memory,
// and the central directory itself, whose names keep their full length
// (a NUL inside a name stays visible) and whose AES entries are read here
// rather than by the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace pelmora::admin::storage {

struct CentralDirectoryClaim {
  bool found = false;  // no end record at all: the reader will refuse it
  uint64_t entries = 0;
  uint64_t directory_bytes = 0;
};

// Scans the last 65,557 bytes for end records (and their ZIP64 records);
// taking the maximum over every candidate means the reader cannot pick one
// that claims more than was checked.
Result<CentralDirectoryClaim> inspect_central_directory(int fd);

// The 0x9901 extra field of a WinZip AES entry.
struct AesRecord {
  uint16_t version = 0;   // 1: AE-1 (CRC kept), 2: AE-2 (CRC not used)
  uint8_t strength = 0;   // 1, 2, 3: AES-128, AES-192, AES-256
  uint16_t method = 0;    // compression method of the encrypted data
};

inline constexpr uint16_t kAesMethod = 99;

struct DirectoryEntry {
  std::string name;  // raw bytes, with the directory's own name length
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_header_offset = 0;
  std::optional<AesRecord> aes;
};

// The entries of the central directory that the end record closing the file
// points at, in directory order. Call it only after the claim was checked
// against the limits: the whole directory is read into memory.
Result<std::vector<DirectoryEntry>> read_central_directory(int fd);

// Reads exactly n bytes at offset; what names the read in the error.
Status read_archive_bytes(int fd, unsigned char* out, size_t n, uint64_t offset, const char* what);

// Where the entry's stored bytes begin, from its local header; checked to
// lie, with the compressed size, inside the file.
Result<uint64_t> entry_data_offset(int fd, const DirectoryEntry& entry);

}  // namespace pelmora::admin::storage

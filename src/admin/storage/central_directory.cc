/*
 * Reads ZIP end records and the central directory straight from the file with pread.
 * scan_end_records collects every end-record signature in the last 65,557 bytes, taking values
 * from a ZIP64 record when a locator points at one. inspect_central_directory sums the candidates
 * up as maxima. read_central_directory picks one candidate and parses the entries it points at,
 * including their ZIP64 and AES extra fields. entry_data_offset then follows an entry's local
 * header to where its stored bytes begin.
 */
#include "admin/storage/central_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/file_info.h"

namespace pelmora::admin::storage {

namespace {

// The fixed part of each record, in bytes.
enum RecordSize : size_t {
  kEndRecordSize = 22,
  kLocatorSize = 20,
  kZip64EndSize = 56,
  kCentralHeaderSize = 46,
  kLocalHeaderSize = 30,
};
// Largest possible end-record comment, so no end record can start more than 22 + 65535 bytes
// before the end of the file.
constexpr size_t kMaxComment = 65535;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kAesExtra = 0x9901;
// A 32-bit field holding this value defers to the ZIP64 extra field.
constexpr uint32_t kSaturated32 = 0xFFFFFFFF;

// Little-endian value of n bytes, with n at most 8; for example, the bytes 34 12 give 0x1234.
uint64_t le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Matches "PK" followed by two bytes naming the record: 5 6 is the end record, 6 7 the ZIP64
// locator, 6 6 the ZIP64 end record, 1 2 a central header and 3 4 a local header.
bool signature(const unsigned char* p, unsigned char a, unsigned char b) {
  return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
}

Result<uint64_t> file_size(int fd, const char* what) {
  Result<file::FileInfo> st = file::fstat_info(fd);
  if (!st) return std::move(st).error().context(what);
  return st->size;
}

// One end record candidate, with the values of its ZIP64 record when it has one.
struct EndRecord {
  uint64_t position = 0;
  bool closes_file = false;  // its comment ends exactly at the end of the file
  uint64_t entries = 0;      // the larger of the two counts
  uint64_t directory_bytes = 0;
  uint64_t directory_offset = 0;
  uint64_t claimed_bytes = 0;  // the larger of the two directory sizes
};

constexpr const char* kEndWhat = "read archive end records";

Result<std::vector<EndRecord>> scan_end_records(int fd) {
  Result<uint64_t> size = file_size(fd, kEndWhat);
  if (!size) return std::move(size).error();
  std::vector<EndRecord> out;
  if (*size < kEndRecordSize) return out;
  // Files shorter than the window are read whole. A file under 22 bytes has no candidates, which
  // the callers turn into "not found" or an error.
  const uint64_t window = std::min<uint64_t>(*size, kEndRecordSize + kMaxComment);
  const uint64_t base = *size - window;
  std::string buf(window, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
  if (Status s = read_archive_bytes(fd, bytes, window, base, kEndWhat); !s) return std::move(s).error();

  // Every offset holding the signature becomes a candidate, including ones inside a comment or
  // entry data; nothing here decides which one is real.
  for (size_t pos = 0; pos + kEndRecordSize <= window; ++pos) {
    const unsigned char* p = bytes + pos;
    if (!signature(p, 5, 6)) continue;
    EndRecord r;
    r.position = base + pos;
    // The comment length is at offset 20. For example, a record at position 978 with an empty
    // comment closes a 1000-byte file.
    r.closes_file = r.position + kEndRecordSize + le(p + 20, 2) == *size;
    // Per-disk and total entry counts; keeping the larger means neither one can undercut a limit
    // check.
    r.entries = std::max(le(p + 8, 2), le(p + 10, 2));
    r.directory_bytes = le(p + 12, 4);
    r.directory_offset = le(p + 16, 4);
    r.claimed_bytes = r.directory_bytes;
    // A ZIP64 locator sits right before the end record.
    if (r.position >= kLocatorSize) {
      unsigned char loc[kLocatorSize];
      if (Status s = read_archive_bytes(fd, loc, kLocatorSize, r.position - kLocatorSize, kEndWhat); !s) return std::move(s).error();
      const uint64_t z64 = le(loc + 8, 8);
      unsigned char rec[kZip64EndSize];
      // The locator's ZIP64 offset must leave room for a full 56-byte record before the end of the
      // file.
      if (signature(loc, 6, 7) && z64 <= *size && *size - z64 >= kZip64EndSize) {
        if (Status s = read_archive_bytes(fd, rec, kZip64EndSize, z64, kEndWhat); !s) return std::move(s).error();
        if (signature(rec, 6, 6)) {
          r.entries = std::max({r.entries, le(rec + 24, 8), le(rec + 32, 8)});
          // The 64-bit values replace the 32-bit ones for use, but claimed_bytes keeps the larger
          // of the two sizes.
          r.directory_bytes = le(rec + 40, 8);
          r.directory_offset = le(rec + 48, 8);
          r.claimed_bytes = std::max(r.claimed_bytes, r.directory_bytes);
        }
      }
    }
    out.push_back(r);
  }
  return out;
}

// Values of the ZIP64 extra field replace the saturated 32-bit ones, in order.
Status apply_zip64(const unsigned char* p, size_t n, DirectoryEntry& e, bool size_sat, bool comp_sat, bool off_sat) {
  // at walks the fields in the fixed order size, compressed size, offset, skipping the ones that
  // are not saturated. For example, when only the offset is saturated, its value is the first 8
  // bytes.
  size_t at = 0;
  for (auto [saturated, field] : {std::pair{size_sat, &e.size}, {comp_sat, &e.compressed_size},
                                  {off_sat, &e.local_header_offset}}) {
    if (!saturated) continue;
    if (at + 8 > n) return Error("ZIP64 extra field too short");
    *field = le(p + at, 8);
    at += 8;
  }
  return Status::success();
}

Status parse_extras(const unsigned char* p, size_t n, DirectoryEntry& e, bool size_sat, bool comp_sat, bool off_sat) {
  size_t at = 0;
  // Each field is a 2-byte id and a 2-byte length, followed by its data.
  while (at + 4 <= n) {
    const uint16_t id = static_cast<uint16_t>(le(p + at, 2));
    const size_t len = static_cast<size_t>(le(p + at + 2, 2));
    at += 4;
    if (at + len > n) break;  // a ragged tail, as some writers leave
    if (id == kZip64Extra) {
      if (Status s = apply_zip64(p + at, len, e, size_sat, comp_sat, off_sat); !s) return s;
    } else if (id == kAesExtra && len >= 7 && p[at + 2] == 'A' && p[at + 3] == 'E') {
      e.aes = AesRecord{static_cast<uint16_t>(le(p + at, 2)), p[at + 4], static_cast<uint16_t>(le(p + at + 5, 2))};
    }
    at += len;
  }
  return Status::success();
}

}  // namespace

Status read_archive_bytes(int fd, unsigned char* out, size_t n, uint64_t offset, const char* what) {
  size_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's file offset untouched. Short reads are continued until n bytes
    // have arrived, and a read of 0 means the file ended first.
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno).context(what);
    }
    if (r == 0) return Error("archive ends early").context(what);
    done += static_cast<size_t>(r);
  }
  return Status::success();
}

Result<CentralDirectoryClaim> inspect_central_directory(int fd) {
  Result<std::vector<EndRecord>> records = scan_end_records(fd);
  if (!records) return std::move(records).error();
  CentralDirectoryClaim claim;
  for (const EndRecord& r : *records) {
    // Any candidate sets found; with none, the claim stays all zero.
    claim.found = true;
    claim.entries = std::max(claim.entries, r.entries);
    claim.directory_bytes = std::max(claim.directory_bytes, r.claimed_bytes);
  }
  return claim;
}

Result<std::vector<DirectoryEntry>> read_central_directory(int fd) {
  constexpr const char* kWhat = "read archive directory";
  Result<std::vector<EndRecord>> records = scan_end_records(fd);
  if (!records) return std::move(records).error();
  if (records->empty()) return Error("no end record").context(kWhat);
  // The record whose comment closes the file, else the last one.
  auto it = std::find_if(records->rbegin(), records->rend(), [](const EndRecord& r) { return r.closes_file; });
  const EndRecord& end = it != records->rend() ? *it : records->back();
  // The directory must end at or before the chosen end record. The check is written as
  // subtractions so that huge 64-bit values cannot wrap.
  if (end.directory_offset > end.position || end.position - end.directory_offset < end.directory_bytes) {
    return Error("directory lies outside the archive").context(kWhat);
  }

  std::string buf(end.directory_bytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
  if (Status s = read_archive_bytes(fd, bytes, buf.size(), end.directory_offset, kWhat); !s) return std::move(s).error();
  std::vector<DirectoryEntry> out;
  size_t at = 0;
  for (uint64_t i = 0; i < end.entries; ++i) {
    // at never exceeds buf.size(), so these subtractions cannot wrap. Finding fewer headers than
    // end.entries claims is an error, and bytes after the last counted entry are ignored.
    if (buf.size() - at < kCentralHeaderSize || !signature(bytes + at, 1, 2)) {
      return Error("entry " + std::to_string(i) + " has no directory header").context(kWhat);
    }
    const unsigned char* h = bytes + at;
    const size_t name_len = le(h + 28, 2), extra_len = le(h + 30, 2), comment_len = le(h + 32, 2);
    if (buf.size() - at - kCentralHeaderSize < name_len + extra_len + comment_len) {
      return Error("entry " + std::to_string(i) + " runs past the directory").context(kWhat);
    }
    DirectoryEntry e;
    e.flags = static_cast<uint16_t>(le(h + 8, 2));
    e.method = static_cast<uint16_t>(le(h + 10, 2));
    e.crc = static_cast<uint32_t>(le(h + 16, 4));
    e.compressed_size = le(h + 20, 4);
    e.size = le(h + 24, 4);
    e.local_header_offset = le(h + 42, 4);
    e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
    // The ZIP64 extra is searched only for fields saturated to 0xFFFFFFFF, matching the order that
    // apply_zip64 expects.
    if (Status s = parse_extras(h + kCentralHeaderSize + name_len, extra_len, e, e.size == kSaturated32,
                                e.compressed_size == kSaturated32, e.local_header_offset == kSaturated32);
        !s) {
      return std::move(s).error().context(kWhat);
    }
    out.push_back(std::move(e));
    at += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  return out;
}

Result<uint64_t> entry_data_offset(int fd, const DirectoryEntry& entry) {
  constexpr const char* kWhat = "read archive entry header";
  Result<uint64_t> size = file_size(fd, kWhat);
  if (!size) return std::move(size).error();
  unsigned char h[kLocalHeaderSize];
  if (entry.local_header_offset > *size || *size - entry.local_header_offset < kLocalHeaderSize) {
    return Error("local header lies outside the archive").context(kWhat);
  }
  if (Status s = read_archive_bytes(fd, h, kLocalHeaderSize, entry.local_header_offset, kWhat); !s) return std::move(s).error();
  if (!signature(h, 3, 4)) return Error("no local header").context(kWhat);
  // Uses the local header's own name and extra lengths, which can differ from the central
  // directory's.
  const uint64_t data = entry.local_header_offset + kLocalHeaderSize + le(h + 26, 2) + le(h + 28, 2);
  // The whole compressed size must fit after data, so readers of the entry stay inside the file.
  if (data > *size || *size - data < entry.compressed_size) {
    return Error("entry data runs past the archive").context(kWhat);
  }
  return data;
}

}  // namespace pelmora::admin::storage

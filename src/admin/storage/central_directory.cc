#include "admin/storage/central_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace pelmora::admin::storage {

namespace {

constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxComment = 65535;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;

uint64_t le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Status read_at(int fd, unsigned char* out, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno).context("read archive end records");
    }
    if (r == 0) return Error("archive ends early").context("read archive end records");
    done += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

Result<CentralDirectoryClaim> inspect_central_directory(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno).context("read archive end records");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  CentralDirectoryClaim claim;
  if (size < kEndRecordSize) return claim;
  const uint64_t window = std::min<uint64_t>(size, kEndRecordSize + kMaxComment);
  const uint64_t base = size - window;
  std::string buf(window, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
  if (Status s = read_at(fd, bytes, window, base); !s) return std::move(s).error();

  for (size_t pos = 0; pos + kEndRecordSize <= window; ++pos) {
    const unsigned char* p = bytes + pos;
    if (!(p[0] == 'P' && p[1] == 'K' && p[2] == 5 && p[3] == 6)) continue;
    claim.found = true;
    uint64_t entries = std::max(le(p + 8, 2), le(p + 10, 2));
    uint64_t dir_bytes = le(p + 12, 4);
    claim.entries = std::max(claim.entries, entries);
    claim.directory_bytes = std::max(claim.directory_bytes, dir_bytes);
    // A ZIP64 locator sits right before the end record.
    uint64_t at = base + pos;
    if (at < kLocatorSize) continue;
    unsigned char loc[kLocatorSize];
    if (Status s = read_at(fd, loc, kLocatorSize, at - kLocatorSize); !s) return std::move(s).error();
    if (!(loc[0] == 'P' && loc[1] == 'K' && loc[2] == 6 && loc[3] == 7)) continue;
    uint64_t z64 = le(loc + 8, 8);
    if (z64 > size || size - z64 < kZip64EndSize) continue;
    unsigned char rec[kZip64EndSize];
    if (Status s = read_at(fd, rec, kZip64EndSize, z64); !s) return std::move(s).error();
    if (!(rec[0] == 'P' && rec[1] == 'K' && rec[2] == 6 && rec[3] == 6)) continue;
    claim.entries = std::max({claim.entries, le(rec + 24, 8), le(rec + 32, 8)});
    claim.directory_bytes = std::max(claim.directory_bytes, le(rec + 40, 8));
  }
  return claim;
}

}  // namespace pelmora::admin::storage

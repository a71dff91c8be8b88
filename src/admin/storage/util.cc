#include "admin/storage/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <openssl/rand.h>

#include "common/file_info.h"
#include "common/uuid.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

void random_bytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The OS random source failing is not something to paper over.
    std::perror("RAND_bytes");
    std::abort();
  }
}

// The last component of a path, ignoring trailing separators and "."
// components; empty when there is none (root, "..").
std::string last_component(const fs::path& p) {
  std::string s = p.string();
  while (true) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == ".") return {};
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
      s.resize(s.size() - 2);
      if (s.empty()) return {};
      continue;
    }
    break;
  }
  size_t slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == ".." || name == "/") return {};
  return name;
}

}  // namespace

std::string lossy_utf8(const std::string& in) {
  std::string out;
  size_t i = 0;
  auto cont = [&](size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    if (ok && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) ok = false;
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string random_part() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 6) {
    unsigned char buf[16];
    random_bytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      // 248 = 4 * 62: reject the rest so every character is equally likely.
      if (b < 248 && out.size() < 6) out += kAlphabet[b % 62];
    }
  }
  return out;
}

std::string backup_name_prefix(const fs::path& target) {
  std::string name = last_component(target);
  name = name.empty() ? std::string("backup") : lossy_utf8(name);
  return "." + name + ".backup-";
}

bool is_backup_name(std::string_view name, const fs::path& target) {
  const std::string prefix = backup_name_prefix(target);
  if (!name.starts_with(prefix)) return false;
  std::string_view uuid = name.substr(prefix.size());
  if (uuid.size() != 36) return false;
  for (size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_staged_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<fs::path> parent_of(const fs::path& target) {
  std::string s = target.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  return fs::path(s).parent_path();
}

Status create_parent_directories(const fs::path& target) {
  std::optional<fs::path> parent = parent_of(target);
  if (!parent || parent->empty()) return Status::success();
  // Not std::filesystem::create_directories: its stat fails on a directory
  // dated after 2038 on 32-bit ARM.
  // Only the missing ones are made.
  fs::path at;
  for (const fs::path& part : *parent) {
    at /= part;
    int err = 0;
    Result<file::FileInfo> st = file::stat_info(at.string(), &err);
    if (st && S_ISDIR(st->mode)) continue;
    if (st) {
      err = ENOTDIR;
    } else if (err == ENOENT) {
      // EEXIST: made meanwhile; what it is shows at the next part or use.
      if (::mkdir(at.c_str(), 0777) == 0 || errno == EEXIST) continue;
      err = errno;
    }
    return Error::from_errno(err).context("create parent directory " + parent->string());
  }
  return Status::success();
}

fs::path backup_path(const fs::path& target) {
  Result<std::string> id = uuid::random_v4();
  if (!id) {
    // As for random_part: no backup name is worth a weak one.
    std::fprintf(stderr, "getrandom: %s\n", id.error().message().c_str());
    std::abort();
  }
  std::string file = backup_name_prefix(target) + *id;
  std::string s = target.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  fs::path trimmed(s);
  if (s == "/" || s.empty()) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / file;
  }
  return trimmed.parent_path() / file;
}

bool path_present(const fs::path& path) { return file::lstat_info(path.string()).ok(); }

bool same_file(const fs::path& a, const fs::path& b) {
  Result<file::FileInfo> sa = file::lstat_info(a.string()), sb = file::lstat_info(b.string());
  return sa && sb && sa->same_file(*sb);
}

std::optional<uint64_t> inode_of(const fs::path& path) {
  Result<file::FileInfo> st = file::lstat_info(path.string());
  if (!st) return std::nullopt;
  return st->inode;
}

Status remove_path_if_exists(const fs::path& path) {
  Result<file::FileInfo> st = file::stat_info(path.string());
  if (!st) return Status::success();
  if (S_ISDIR(st->mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return Error::from_errno(ec.value()).context("remove directory " + path.string());
    return Status::success();
  }
  if (::unlink(path.c_str()) != 0) return Error::from_errno(errno).context("remove file " + path.string());
  return Status::success();
}

Status set_mode(const fs::path& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Error::from_errno(errno).context("set permissions on " + path.string());
  }
  return Status::success();
}

}  // namespace pelmora::admin::storage

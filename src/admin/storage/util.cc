/*
 * Builds and recognises the names of staged and backup files kept beside a target. Random suffixes
 * come from OpenSSL's RAND_bytes and backup identifiers from uuid::random_v4, and either source
 * failing aborts the process instead of returning an error. backup_name_prefix derives the shared
 * leading part from the target's last path component. is_backup_name and is_staged_name check
 * names against the shapes that backup_path and random_part produce.
 */
#include "admin/storage/util.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <openssl/rand.h>

#include "common/text.h"
#include "common/uuid.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

void random_bytes(unsigned char* out, size_t n) {
  // RAND_bytes returns 1 on success; any other result aborts.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The OS random source failing is not something to paper over.
    std::perror("RAND_bytes");
    std::abort();
  }
}

// The last component of a path, ignoring trailing separators and "."
// components; empty when there is none (root, "..").
std::string last_component(const fs::path& p) {
  // Example: "a/b/./" loses its trailing slash to "a/b/.", then "/." to "a/b", giving "b".
  std::string s = p.string();
  while (true) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == ".") return {};
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
      s.resize(s.size() - 2);
      // Reached for "/.", where nothing is left after the "/." is removed.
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

std::string random_part() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Bytes are drawn 16 at a time, and because some are rejected, one batch may add fewer than six
  // characters.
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
  // A target with no last component uses "backup". Example: "/srv/app.json/" gives
  // ".app.json.backup-".
  name = name.empty() ? std::string("backup") : text::lossy_utf8(name);
  return "." + name + ".backup-";
}

bool is_backup_name(std::string_view name, const fs::path& target) {
  const std::string prefix = backup_name_prefix(target);
  if (!name.starts_with(prefix)) return false;
  std::string_view uuid = name.substr(prefix.size());
  // 36 is 32 hex digits plus dashes at 8, 13, 18 and 23; only lowercase hex passes.
  if (uuid.size() != 36) return false;
  for (size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_staged_name(std::string_view name, std::string_view prefix) {
  // The length check first requires exactly six characters after the prefix.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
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
  // "/" and an empty target have no directory above them, so the system temporary directory is
  // used, or "/tmp" if that lookup fails.
  if (s == "/" || s.empty()) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / file;
  }
  // Example: "/srv/app/" trims to "/srv/app", giving "/srv/.app.backup-" plus the UUID; a bare
  // "app" yields a relative name in the current directory.
  return trimmed.parent_path() / file;
}

}  // namespace pelmora::admin::storage

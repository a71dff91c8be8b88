// Small fixtures for the storage tests: a private temporary directory,
// file helpers, a tree listing, a ZIP builder over libzip and one that does
// not use libzip at all (zip_writer.py, byte by byte).
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace pelmora::admin::storage::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-storage-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline uint32_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Relative path -> content ("<dir>" for directories, "<link>" for links).
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) out[rel] = "<link>";
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = read_file(it->path());
  }
  return out;
}

// Names directly in dir.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline uint32_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

struct ZipEntry {
  std::string name{};
  std::string data{};
  bool directory = false;
  std::optional<uint32_t> unix_mode{};  // full st_mode, stored in the top 16 bits
  uint16_t encryption = ZIP_EM_NONE;
  std::string password{};
};

inline void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (e.directory) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The buffer must outlive zip_close, so libzip gets its own copy.
      void* copy = e.data.empty() ? nullptr : ::malloc(e.data.size());
      if (copy) memcpy(copy, e.data.data(), e.data.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), copy ? 1 : 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
    }
    ASSERT_GE(idx, 0) << zip_strerror(za) << " for " << e.name;
    if (e.unix_mode) {
      ASSERT_EQ(zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16), 0);
    }
    if (e.encryption != ZIP_EM_NONE) {
      ASSERT_EQ(zip_file_set_encryption(za, idx, e.encryption, e.password.c_str()), 0) << zip_strerror(za);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Runs argv[0] (a full path) in dir; its exit status, -1 when it did not run.
inline int run_program(std::vector<std::string> argv, const fs::path& dir = ".") {
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// WinZip AES settings of an entry of the independent writer.
struct AesOptions {
  int strength = 3;  // 1, 2, 3: AES-128, -192, -256
  int version = 2;   // AE-1 or AE-2
  bool tamper = false;   // one cipher text byte flipped after the code was made
  bool bad_crc = false;  // a wrong CRC beside a sound code
};

struct IndependentEntry {
  std::string name;  // any bytes, NUL included
  std::string data;
  int method = 0;  // 0 stored, 8 deflated
  std::optional<AesOptions> aes{};
};

constexpr const char* kPython = "/usr/bin/python3";

// Writes the archive with zip_writer.py, which shares no code with the
// reader under test; its entry data go to files beside the archive.
inline void write_independent_zip(const fs::path& out, const std::vector<IndependentEntry>& entries,
                                  const std::string& password = "") {
  const fs::path data_dir = out.string() + ".parts";
  fs::create_directories(data_dir);
  nlohmann::json manifest = {{"password", password}, {"entries", nlohmann::json::array()}};
  for (size_t i = 0; i < entries.size(); ++i) {
    const IndependentEntry& e = entries[i];
    const fs::path data_file = data_dir / std::to_string(i);
    write_file(data_file, e.data);
    nlohmann::json j = {{"name", e.name}, {"data_file", data_file.string()}, {"method", e.method}};
    if (e.aes) {
      j["aes"] = {{"strength", e.aes->strength}, {"version", e.aes->version}, {"tamper", e.aes->tamper},
                  {"bad_crc", e.aes->bad_crc}};
    }
    manifest["entries"].push_back(j);
  }
  const fs::path manifest_file = data_dir / "manifest.json";
  write_file(manifest_file, manifest.dump());
  ASSERT_EQ(run_program({kPython, PELMORA_SOURCE_DIR "/tests/admin/storage/zip_writer.py", manifest_file.string(),
                         out.string()}),
            0);
  fs::remove_all(data_dir);
}

// Deterministic bytes that deflate does not shrink much.
inline std::string noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The DOS date and time of each entry, as the archive's central directory
// holds them: libzip hands them out only as a local-time time_t, which is
// 32-bit on 32-bit ARM. For the small archives the tests make (no ZIP64).
struct DosStamp {
  uint16_t date = 0, time = 0;
  bool operator==(const DosStamp&) const = default;
};
inline std::map<std::string, DosStamp> dos_stamps(const fs::path& zip) {
  const std::string bytes = read_file(zip);
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
  };
  std::map<std::string, DosStamp> out;
  const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return out;
  size_t at = le(end + 16, 4);
  for (uint32_t i = 0, n = le(end + 10, 2); i < n && bytes.compare(at, 4, "PK\x01\x02", 4) == 0; ++i) {
    const size_t name_len = le(at + 28, 2), extra_len = le(at + 30, 2), comment_len = le(at + 32, 2);
    out[bytes.substr(at + 46, name_len)] = {static_cast<uint16_t>(le(at + 14, 2)), static_cast<uint16_t>(le(at + 12, 2))};
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

// 1980-01-01T00:00:00, the first DOS time.
inline constexpr DosStamp kDosEpoch{(1 << 5) | 1, 0};

}  // namespace pelmora::admin::storage::testing

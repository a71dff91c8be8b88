// Test fixtures for code that reads the process environment, the working
// directory and files: everything changed is restored on destruction.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

// environ is declared here so that clear_prefix can walk every variable in the process.
extern char** environ;

namespace pelmora::testing {

// Records the first value seen for each variable before changing it and restores every recorded
// variable on destruction. Copying is deleted so that the restore runs exactly once.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      // A variable that had no value before is unset rather than set to an empty string.
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Unsets every variable whose name starts with prefix.
  void clear_prefix(const std::string& prefix) {
    // Names are collected first, because unsetting a variable while walking environ would change
    // the array being read.
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (entry.rfind(prefix, 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) unset(n);
  }
  // Registers a variable that the code under test may set (e.g. from ".env").
  void watch(const std::string& name) { remember(name); }

 private:
  void remember(const std::string& name) {
    // Only the first value is kept, so repeated set calls still restore the value from before the
    // fixture touched the variable.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmora-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of tmpl in place. If it fails, path_ stays empty.
    path_ = ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

class ScopedCwd {
 public:
  // The old directory is captured in the initializer, before the change, and the destructor
  // returns to it, ignoring any error.
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  // Missing parent directories are created first. Binary mode writes the content byte for byte.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace pelmora::testing

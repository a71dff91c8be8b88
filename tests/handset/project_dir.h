// A throw-away assets directory for tests: unique per test, removed at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pelmora::testing {

class ProjectDir {
 public:
  ProjectDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable; a constructor
    // cannot report failure, so it aborts.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmora-project-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ProjectDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  ProjectDir(const ProjectDir&) = delete;
  ProjectDir& operator=(const ProjectDir&) = delete;

  const std::string& path() const { return path_; }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary);
    out << text;
  }

 private:
  std::string path_;
};

}  // namespace pelmora::testing

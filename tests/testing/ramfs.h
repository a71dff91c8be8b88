// A ramfs mounted on a fresh temporary directory for one test, unmounted
// and removed after it. Its file times come from the kernel's coarse clock
// and are never made finer on demand, so a file rewritten within one tick
// keeps its size and times, as on the coarse file systems of small devices.
// Mounting needs root (or a user namespace of one's own).
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace pelmora::testing {

class RamfsDir {
 public:
  RamfsDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmora-ramfs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = std::strerror(errno);
      return;
    }
    path_ = tmpl;
    if (::mount("ramfs", path_.c_str(), "ramfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~RamfsDir() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  RamfsDir(const RamfsDir&) = delete;
  RamfsDir& operator=(const RamfsDir&) = delete;

  // Why it is not mounted; empty once it is.
  const std::string& error() const { return error_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace pelmora::testing

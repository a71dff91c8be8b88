// A reader that looks at a directory over and over on its own thread, as
// the gateway would read its project, and notes every moment it finds the
// directory missing or not one whole tree. The trees of these tests are
// marked: "marker" holds a name M and "data/" holds exactly "M.txt", which
// holds M.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/storage/support.h"

namespace pelmora::admin::storage::testing {

inline void write_marked_tree(const fs::path& root, const std::string& marker) {
  write_file(root / "marker", marker);
  write_file(root / "data" / (marker + ".txt"), marker);
}

class TreeWatcher {
 public:
  explicit TreeWatcher(fs::path target) : target_(std::move(target)), thread_([this] { run(); }) {}
  ~TreeWatcher() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Reads that found one whole tree.
  int samples() const { return samples_; }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mu_);
    return faults_;
  }
  std::set<std::string> markers_seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static bool read_at(int dir, const std::string& rel, std::string& out) {
    int fd = ::openat(dir, rel.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
  }
  static bool list_at(int dir, const std::string& rel, std::vector<std::string>& out) {
    int fd = ::openat(dir, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return false;
    }
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    return true;
  }
  void fault(std::string what) {
    std::lock_guard lock(mu_);
    if (faults_.size() < 20) faults_.push_back(std::move(what));
  }

  void sample() {
    int dir = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fault("missing: " + std::string(std::strerror(errno)));
    struct stat before {};
    ::fstat(dir, &before);
    std::string marker, content;
    std::vector<std::string> data;
    bool whole = read_at(dir, "marker", marker) && list_at(dir, "data", data) &&
                 read_at(dir, "data/" + marker + ".txt", content);
    ::close(dir);
    struct stat now {};
    if (::stat(target_.c_str(), &now) != 0) return fault("missing: " + std::string(std::strerror(errno)));
    // A tree moved away meanwhile may be deleted under the reader: no verdict.
    if (now.st_ino != before.st_ino || now.st_dev != before.st_dev) return;
    if (!whole || data != std::vector<std::string>{marker + ".txt"} || content != marker) {
      return fault("mixed: marker '" + marker + "', " + std::to_string(data.size()) + " data files");
    }
    ++samples_;
    std::lock_guard lock(mu_);
    seen_.insert(marker);
  }

  void run() {
    while (!stop_) sample();
  }

  fs::path target_;
  std::atomic<bool> stop_{false};
  std::atomic<int> samples_{0};
  mutable std::mutex mu_;
  std::vector<std::string> faults_;
  std::set<std::string> seen_;
  std::thread thread_;
};

}  // namespace pelmora::admin::storage::testing

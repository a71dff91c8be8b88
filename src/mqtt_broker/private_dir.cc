/*
 * Creates a locked, owner-only directory holding mosquitto's configuration, password file and Unix
 * socket, and removes it again. create and create_at make the directory with mode 0700, then
 * lock_and_fill takes a non-blocking exclusive flock on it, held in lock_fd_ for the object's
 * life, and writes the password file before the configuration that names it. The destructor
 * deletes the whole tree, while remove_secrets deletes only the two files. sweep_stale deletes
 * leftover directories whose lock nobody holds, so a running broker's directory is skipped.
 */
#include "mqtt_broker/private_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/file_info.h"

namespace pelmora::mqtt_broker {

namespace {

Status write_private_file(const std::string& path, std::string_view text) {
  // O_EXCL and O_NOFOLLOW make creation fail on any existing file or link instead of writing
  // through it; mode 0600 keeps it owner-only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::from_errno(errno).context("create " + path);
  size_t done = 0;
  // write may take only part of the text, so the loop continues from done and retries on EINTR.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::from_errno(err).context("write " + path);
    }
    done += static_cast<size_t>(n);
  }
  // A failing close is reported as a write error too.
  if (::close(fd) != 0) return Error::from_errno(errno).context("write " + path);
  return Status::success();
}

}  // namespace

std::string system_temp_dir() {
  const char* tmp = ::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::string mosquitto_config_text(const MosquittoFiles& files, std::string_view password_path,
                                  std::string_view socket_path) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    out += key;
    out += ' ';
    out += value;
    out += '\n';
  };
  // Set to false, the authentication lines below hold for every listener.
  line("per_listener_settings", "false");
  line("allow_anonymous", "false");
  line("password_file", password_path);
  line("persistence", "false");
  line("log_dest", "stderr");
  // Our log has its own stamps; the marker shows which lines are log lines.
  line("log_timestamp", "true");
  line("log_timestamp_format", kMosquittoLogMarker);
  if (!files.run_as_user.empty()) line("user", files.run_as_user);
  line("max_queued_messages", std::to_string(files.max_queued_messages));
  line("max_inflight_messages", std::to_string(files.max_inflight_messages));
  // Zero leaves mosquitto's own packet size limit in place.
  if (files.max_packet_size > 0) line("max_packet_size", std::to_string(files.max_packet_size));
  // Port 0 followed by a path makes this listener a Unix socket.
  out += "listener 0 ";
  out += socket_path;
  out += '\n';
  line("max_connections", std::to_string(files.max_connections));
  return out;
}

namespace {

// The socket path must fit sun_path.
bool socket_path_fits(const std::string& dir) { return dir.size() + sizeof("/mqtt.sock") <= sizeof(sockaddr_un::sun_path); }

}  // namespace

std::string private_dir_for_ready_file(const std::string& ready_path) {
  std::string_view stem = ready_path;
  // Drops one trailing ".ready": "/run/x.ready" gives "/run/x.d", and "/run/x" gives "/run/x.d" as
  // well.
  if (stem.size() >= 6 && stem.substr(stem.size() - 6) == ".ready") stem.remove_suffix(6);
  return std::string(stem) + ".d";
}

Status PrivateBrokerDir::lock_and_fill(const MosquittoFiles& files) {
  lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The lock stays held through lock_fd_, so sweep_stale in another process sees the directory as
  // live.
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    return Error::from_errno(errno).context("lock private broker directory " + path_);
  }
  config_path_ = path_ + "/mosquitto.conf";
  password_path_ = path_ + "/passwd";
  socket_path_ = path_ + "/mqtt.sock";
  if (auto st = write_private_file(password_path_, files.password_line + "\n"); !st) return st;
  return write_private_file(config_path_, mosquitto_config_text(files, password_path_, socket_path_));
}

Result<PrivateBrokerDir> PrivateBrokerDir::create(const MosquittoFiles& files, const std::string& parent) {
  std::string templ = parent + "/pelmora-mqtt-broker-XXXXXX";
  // The template is as long as the name mkdtemp makes from it, so checking it checks the final
  // socket path.
  if (!socket_path_fits(templ)) return Error("temporary directory path too long for the broker socket: " + parent);
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return Error::from_errno(errno).context("create private broker directory in " + parent);
  }
  PrivateBrokerDir dir;
  dir.path_ = buf.data();
  // On failure dir's destructor removes the new directory, since path_ is already set.
  if (auto st = dir.lock_and_fill(files); !st) return std::move(st).error();
  return dir;
}

Result<PrivateBrokerDir> PrivateBrokerDir::create_at(const MosquittoFiles& files, std::string path) {
  if (!socket_path_fits(path)) return Error("private broker directory path too long for the broker socket: " + path);
  // mkdir fails if the path exists, so an existing directory is never reused.
  if (::mkdir(path.c_str(), 0700) != 0) return Error::from_errno(errno).context("create private broker directory " + path);
  PrivateBrokerDir dir;
  dir.path_ = std::move(path);
  if (auto st = dir.lock_and_fill(files); !st) return std::move(st).error();
  return dir;
}

PrivateBrokerDir::PrivateBrokerDir(PrivateBrokerDir&& other) noexcept
    : path_(std::move(other.path_)),
      config_path_(std::move(other.config_path_)),
      password_path_(std::move(other.password_path_)),
      socket_path_(std::move(other.socket_path_)),
      lock_fd_(other.lock_fd_) {
  // An empty path_ keeps the moved-from destructor from removing the directory.
  other.path_.clear();
  other.lock_fd_ = -1;
}

size_t PrivateBrokerDir::sweep_stale(const std::string& parent, std::int64_t now_ns, std::chrono::seconds min_age) {
  size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(parent, ec), end;
  const std::int64_t min_age_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(min_age).count();
  // An unreadable parent or an iteration error ends the sweep with the count removed so far.
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    if (entry.path().filename().string().rfind("pelmora-mqtt-broker-", 0) != 0) continue;
    // Only real directories of this user; never follow a link. The time is
    // statx's, which stays right after 2038 on 32-bit ARM.
    Result<file::FileInfo> info = file::lstat_info(entry.path().string());
    if (!info || !S_ISDIR(info->mode) || info->uid != ::geteuid()) continue;
    // Too young to remove: with min_age at 60 s, a directory modified 10 s ago is kept.
    if (now_ns - info->modified_ns < min_age_ns) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A held lock means its owner still runs; only unlocked directories are removed, and counted
    // only when removal succeeds.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rec;
      std::filesystem::remove_all(entry.path(), rec);
      if (!rec) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

void PrivateBrokerDir::remove_secrets() {
  // The socket and the directory stay until destruction.
  if (path_.empty()) return;
  ::unlink(password_path_.c_str());
  ::unlink(config_path_.c_str());
}

PrivateBrokerDir::~PrivateBrokerDir() {
  if (!path_.empty()) {
    std::error_code ec;
    // Errors are ignored, since the destructor cannot report them.
    std::filesystem::remove_all(path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace pelmora::mqtt_broker

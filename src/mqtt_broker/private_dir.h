// PrivateBrokerDir: a fresh 0700 temporary directory holding mosquitto's
// configuration, password file and Unix socket. Removed (with its contents)
// when the value is destroyed; held under an exclusive lock meanwhile, so
// the directories of killed brokers can be told apart and swept.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmora::mqtt_broker {

// What goes into mosquitto's configuration file.
struct MosquittoFiles {
  std::string password_line;  // "manager:$7$..."
  std::string run_as_user;    // empty: no "user" line
  size_t max_connections = 1000;
  size_t max_queued_messages = 200;
  size_t max_inflight_messages = 200;
  size_t max_packet_size = 0;
};

// mosquitto's log_timestamp_format: its logger writes this and ": " before
// every line, which tells those lines apart from other output.
inline constexpr std::string_view kMosquittoLogMarker = "pelmora-mosquitto";

// The configuration text: global options first, then the one Unix-socket
// listener followed by its own options (an option before the first listener
// line makes mosquitto open its default listener on every interface).
std::string mosquitto_config_text(const MosquittoFiles& files, std::string_view password_path,
                                  std::string_view socket_path);

class PrivateBrokerDir {
 public:
  // Creates a fresh directory in `parent` and writes the configuration and
  // password files (0600).
  static Result<PrivateBrokerDir> create(const MosquittoFiles& files, const std::string& parent);
  // The same at exactly `path`, which must not exist yet.
  static Result<PrivateBrokerDir> create_at(const MosquittoFiles& files, std::string path);

  PrivateBrokerDir(PrivateBrokerDir&& other) noexcept;
  PrivateBrokerDir& operator=(PrivateBrokerDir&&) = delete;
  ~PrivateBrokerDir();

  const std::string& config_path() const { return config_path_; }
  const std::string& socket_path() const { return socket_path_; }

  // Deletes the configuration and password files once mosquitto has read
  // them, so a broker killed later leaves no password hash behind.
  void remove_secrets();

  // Removes broker directories in `parent` that no live broker holds and
  // that are older than `min_age` at the wall-clock time `now_ns`
  // (wall_clock::now_ns()); the number removed.
  static size_t sweep_stale(const std::string& parent, std::int64_t now_ns,
                            std::chrono::seconds min_age = std::chrono::seconds(10));

 private:
  PrivateBrokerDir() = default;
  Status lock_and_fill(const MosquittoFiles& files);
  std::string path_, config_path_, password_path_, socket_path_;
  int lock_fd_ = -1;
};

// The private directory of a broker child started with `ready_path`:
// the ready file's name with ".ready" replaced by ".d". The gateway removes
// it once the child is gone, since a killed child cannot.
std::string private_dir_for_ready_file(const std::string& ready_path);

// The system temporary directory: TMPDIR when set and not empty, else /tmp.
std::string system_temp_dir();

}  // namespace pelmora::mqtt_broker

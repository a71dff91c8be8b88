// Real parts for the connector tests: a mosquitto broker process on a free
// loopback port, a small threaded libmosquitto client, and a harness that
// runs one MqttConnector on its own single-threaded io_context.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "connectors/mqtt/connector.h"
#include "core/core.h"
#include "testing/command_model.h"
#include "testing/net.h"
#include "testing/panel_probe.h"

extern char** environ;

namespace pelmora::connectors::mqtt::testing {

using pelmora::testing::free_port;
using pelmora::testing::port_open;
using pelmora::testing::wait_until;

// The tests' mosquitto with a plain anonymous listener on 127.0.0.1.
class MosquittoBroker {
 public:
  explicit MosquittoBroker(bool allow_anonymous = true) : port_(free_port()) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("pelmora-mqtt-test-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    const passwd* pw = getpwuid(geteuid());
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous " << (allow_anonymous ? "true" : "false") << "\n"
         << "persistence false\n"
         << "user " << (pw ? pw->pw_name : "root") << "\n"
         << "log_dest stderr\n";
  }
  ~MosquittoBroker() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  uint16_t port() const { return port_; }

  void start() {
    ASSERT_LT(pid_, 0);
    std::string conf = (dir_ / "mosquitto.conf").string();
    std::string log = (dir_ / "broker.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    char* argv[] = {const_cast<char*>(PELMORA_TEST_MOSQUITTO), const_cast<char*>("-c"), conf.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << "spawn mosquitto";
    pid_ = pid;
    // Generous: mosquitto may run emulated on a loaded machine.
    ASSERT_TRUE(wait_until([&] { return port_open(port_); }, std::chrono::seconds(60))) << "broker not listening";
  }

  // Freezes and thaws the broker: connections stay open but go silent.
  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }

  void stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  uint16_t port_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

struct Received {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

// A threaded libmosquitto client that subscribes on every CONNACK.
class TestClient {
 public:
  TestClient(uint16_t port, std::vector<std::string> filters, int sub_qos = 2) : filters_(std::move(filters)) {
    mosquitto_lib_init();
    sub_qos_ = sub_qos;
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      auto* c = static_cast<TestClient*>(self);
      if (rc != 0) return;
      for (const auto& f : c->filters_) mosquitto_subscribe(m, nullptr, f.c_str(), c->sub_qos_);
      if (c->filters_.empty()) c->ready_ = true;
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      auto* c = static_cast<TestClient*>(self);
      if (++c->subacks_ >= c->filters_.size()) c->ready_ = true;
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* c = static_cast<TestClient*>(self);
      if (std::string_view(msg->topic).find("/ui/probe/") != std::string_view::npos) {
        ++c->probes_;
        return;
      }
      std::lock_guard lock(c->mu_);
      c->received_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen),
                              msg->qos, msg->retain});
    });
    EXPECT_EQ(mosquitto_connect(m_, "127.0.0.1", port, 60), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(m_);
    EXPECT_TRUE(wait_until([&] { return ready_.load(); }, std::chrono::seconds(5))) << "test client not subscribed";
  }
  ~TestClient() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }

  void publish(const std::string& topic, const std::string& payload, int qos = 1) {
    ASSERT_EQ(mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                false),
              MOSQ_ERR_SUCCESS);
  }

  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Documents seen on a "probe" handset topic (kept out of received()).
  size_t probes() const { return probes_; }
  size_t count() {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    received_.clear();
  }

 private:
  mosquitto* m_ = nullptr;
  std::vector<std::string> filters_;
  int sub_qos_ = 2;
  std::atomic<size_t> subacks_{0};
  std::atomic<bool> ready_{false};
  std::atomic<size_t> probes_{0};
  std::mutex mu_;
  std::vector<Received> received_;
};

// One connector on its own io_context and thread, as the gateway runs it,
// over a core without delta batching with one panel on each handset: what
// the test does with the core runs on that thread too (on_loop()). It ends
// aborted like the runtime aborts it (terminal cancellation), or by the
// destruction of its context with every frame still suspended.
class ConnectorHarness {
 private:
  // First: what the core's timers and queues wait on belongs to it.
  std::unique_ptr<boost::asio::io_context> ioc_ = std::make_unique<boost::asio::io_context>();

 public:
  ConnectorHarness()
      : core(std::make_shared<core::Core>(ioc_->get_executor(), *pelmora::testing::command_model(),
                                          core::CoreOptions{.batch_window = {}})),
        work_(boost::asio::make_work_guard(*ioc_)) {
    for (const char* id : {"H1", "H2"}) {
      panels_.push_back(std::make_unique<pelmora::testing::PanelProbe>(*core));
      panels_.back()->attach(id);
      panels_.back()->read();
    }
    tapper_ = std::make_unique<pelmora::testing::PanelProbe>(*core);
  }
  ~ConnectorHarness() {
    stop();
    release_panels();
  }

  MqttConnector connector(uint16_t port, std::string prefix) {
    MqttConnector c;
    c.host = "127.0.0.1";
    c.port = port;
    c.prefix = std::move(prefix);
    c.client_id = "pelmora-test-" + std::to_string(getpid()) + "-" + std::to_string(port);
    c.core = core;
    return c;
  }

  void start(MqttConnector c) {
    auto body = [c = std::move(c)]() -> boost::asio::awaitable<void> {
      Status st = co_await MqttConnector::start(c);
      (void)st;
    };
    boost::asio::co_spawn(*ioc_, std::move(body),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) {
                            std::lock_guard lock(mu_);
                            ended_ = true;
                            cv_.notify_all();
                          }));
    thread_ = std::thread([this] { ioc_->run(); });
  }

  // True while the supervised task has not ended by itself.
  bool running() {
    std::lock_guard lock(mu_);
    return !ended_;
  }

  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(*ioc_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
    std::unique_lock lock(mu_);
    bool ended = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
    lock.unlock();
    EXPECT_TRUE(ended) << "connector not aborted";
    if (!ended) ioc_->stop();
    work_.reset();
    thread_.join();
  }

  // Stops the context unaborted and destroys it, with the connector's frames
  // still suspended, as the runtime does at its end. The harness lets go of
  // the core first, so the frames hold the last references.
  void destroy_context() {
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
    release_panels();
    core.reset();
    work_.reset();
    ioc_.reset();
  }

  // Runs `f` on the connector's thread and returns its result.
  template <class F>
  auto on_loop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(*ioc_, std::move(task));
    return result.get();
  }

  // A panel at 10.0.0.7 taps (testing::tap); returns the document.
  json::Json tap(const std::string& handset, const json::Json& value, const std::string& object = "Lamp") {
    return on_loop([&] { return pelmora::testing::tap(*core, *tapper_, "10.0.0.7", handset, object, value); });
  }

  // A panel at `peer_ip` attached to the handset leaves; returns the
  // "disconnected" document.
  json::Json leave(const std::string& handset_id, const std::string& peer_ip) {
    on_loop([&] {
      pelmora::testing::PanelProbe gone(*core, peer_ip);
      gone.attach(handset_id);
      return 0;
    });
    const std::string& name = *handset::find_in(core->model().handset_names_by_id, handset_id);
    return json::Json{{"Client", peer_ip}, {"UI", {{name, {{"event", "disconnected"}}}}}};
  }

  // The next message the handsets' panels read, in order.
  std::optional<json::Json> next_panel(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& text : on_loop([&] { return read_panels(); })) read_.push_back(json::Json::parse(text));
      if (read_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (read_.empty()) return std::nullopt;
    json::Json m = std::move(read_.front());
    read_.erase(read_.begin());
    return m;
  }

  bool panel_empty() {
    return read_.empty() && on_loop([&] { return read_panels(); }).empty();
  }

  std::shared_ptr<core::Core> core;

 private:
  std::vector<std::string> read_panels() {
    std::vector<std::string> out;
    for (auto& panel : panels_) {
      for (std::string& text : panel->read()) out.push_back(std::move(text));
    }
    return out;
  }
  void release_panels() {
    panels_.clear();
    tapper_.reset();
  }

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<pelmora::testing::PanelProbe>> panels_;
  std::unique_ptr<pelmora::testing::PanelProbe> tapper_;
  std::vector<json::Json> read_;
  boost::asio::cancellation_signal cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

}  // namespace pelmora::connectors::mqtt::testing

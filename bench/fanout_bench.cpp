// Fan-out from outside, side by side in one run: secure panels of the real
// pelmora-server (handshake, every envelope opened) attached to one handset
// and driven by one controller TCP connection sending ui.command lines, and
// WebSocket subscribers of mosquitto fed by one publisher with the same count
// and rate of 200-byte QoS 0 messages. A second mosquitto serves the same
// subscribers over TLS WebSockets, each with a full TLS handshake and session
// of its own against a certificate made for the run: like the panels, every
// delivery is encrypted for its subscriber. Prints deliveries/s, latency
// (send to opened), lost and coalesced values, evictions and the server's CPU
// per delivery from /proc, then the ratios to both. A server of the
// benchmark's own (see fanout/bare_server.h) gives the same panels the same
// messages with nothing but one send() each: the floor for one system call
// per delivery; its relay reads the controller's lines itself and seals every
// delivery, the floor for any gateway that seals per panel (see the same
// header).
//
// Each scenario runs its rows `--rounds` times (3 by default), and each row
// keeps its best round (least CPU per delivery): on a shared machine the
// other rounds mostly measure the neighbours. A per-line table then gives
// what one controller line costs the gateway before its sends: its CPU per
// line less N times the bare floor. Last, the memory of idle attached panels:
// a fresh gateway's resident memory per panel at 1000 and 5000 panels, and
// its descriptors before, with and after them.
//
// Usage: fanout_bench [--server PATH] [--only TEXT] [--threads N] [--rounds K] [--panels N
//        --rate R --lines L [--idle S]] [--skip-mosquitto] [--memory N,N|none]
// A rate of 0 sends as fast as flow allows. The bare server runs after each
// batching-off run, with the message the panels got there.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fanout/bare_server.h"
#include "fanout/mqtt_wire.h"
#include "fanout/pool.h"
#include "fanout/sender.h"
#include "fanout/servers.h"
#include "fanout/tls.h"
#include "fanout/ws_clients.h"

namespace {

using namespace fanout;

struct Scenario {
  size_t panels = 100;
  double rate = 1000;  // lines per second, 0: as fast as flow allows
  size_t lines = 2000;
  double idle_s = 0;  // between all ready and the first line

  std::string name() const {
    std::string r = rate > 0 ? std::to_string(static_cast<long>(rate)) + "/s" : "flood";
    std::string s = "N=" + std::to_string(panels) + " " + r + " " + std::to_string(lines) + " lines";
    if (idle_s > 0) s += " after " + std::to_string(static_cast<long>(idle_s)) + " s idle";
    return s;
  }
};

struct Options {
  std::string server = PELMORA_SERVER_BINARY;
  std::string only;
  size_t threads = 4;
  size_t rounds = 3;
  bool mosquitto = true;
  std::vector<Scenario> scenarios;
  std::vector<size_t> memory_panels{1000, 5000};
};

// How long a run waits for the next value before it gives up.
constexpr auto kQuiet = std::chrono::seconds(3);
constexpr size_t kPayloadBytes = 200;
constexpr const char* kTopic = "bench/fanout";

bool all_settled(const std::vector<std::unique_ptr<ClientRecord>>& recs, bool ready_phase) {
  for (auto& r : recs) {
    ClientState s = r->state.load();
    if (s == ClientState::kConnecting) return false;
    if (!ready_phase && s == ClientState::kReady) return false;
  }
  return true;
}

uint64_t progress(const std::vector<std::unique_ptr<ClientRecord>>& recs) {
  uint64_t n = 0;
  for (auto& r : recs) n += r->progress.load(std::memory_order_relaxed);
  return n;
}

// What the sender did: the time of its first send (0 when it failed) and its
// socket, closed once the clients have drained.
struct Sent {
  int64_t t0 = 0;
  int fd = -1;
};

// One run: clients connect (spawn), the sender sends, the clients drain.
// `cpu` reads the server's CPU seconds.
template <class Spawn, class Send>
Summary run(const Scenario& sc, Schedule& schedule, size_t threads, Spawn spawn, Send send,
            const std::function<double()>& cpu) {
  std::atomic<bool> closing{false};
  std::vector<std::unique_ptr<ClientRecord>> recs;
  for (size_t i = 0; i < sc.panels; ++i) recs.push_back(std::make_unique<ClientRecord>(sc.lines));
  ClientPool pool(threads);
  for (size_t i = 0; i < sc.panels; ++i) spawn(pool, i, *recs[i], &closing);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!all_settled(recs, true) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (sc.idle_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sc.idle_s));

  const double cpu0 = cpu();
  const Sent sent = send(schedule);
  const int64_t t0 = sent.t0;
  double cpu1 = cpu();
  if (t0 != 0) {
    uint64_t seen = progress(recs);
    auto last_change = std::chrono::steady_clock::now();
    while (!all_settled(recs, false) && std::chrono::steady_clock::now() - last_change < kQuiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      uint64_t now = progress(recs);
      if (now != seen) {
        seen = now;
        last_change = std::chrono::steady_clock::now();
        cpu1 = cpu();
      }
    }
    if (all_settled(recs, false)) cpu1 = cpu();
  }
  closing = true;
  if (sent.fd >= 0) ::close(sent.fd);
  pool.close_all(recs);
  pool.join();
  Summary s = summarize(recs, t0, cpu1 - cpu0);
  if (t0 == 0) s.first_error = "the sender's connection failed";
  return s;
}

// Starts client i of a run as a secure panel of `target`.
auto panel_spawner(PanelTarget target, const Schedule& schedule) {
  return [target, &schedule](ClientPool& pool, size_t i, ClientRecord& rec, const std::atomic<bool>* closing) {
    PanelTarget t = target;
    t.closing = closing;
    pool.spawn(i, [t, &schedule, &rec] { return run_panel(t, schedule, rec); });
  };
}

// The controller's line k: a ui.command that sets label k % kLabels to value k.
std::string controller_line(const Schedule& s, size_t k) {
  return R"({"UI":")" + std::string(kHandsetId) + R"(","object":{")" + label_name(k % kLabels) +
         R"(":{"event":"text","value":")" + s.value(k) + "\"}}}\n";
}

// One controller connection to `port` sending the run's lines.
Sent send_controller_lines(uint16_t port, Schedule& s, double rate) {
  int fd = connect_blocking(port);
  if (fd < 0) return {};
  return {send_lines(fd, s, rate, [&](size_t k) { return controller_line(s, k); }), fd};
}

Summary run_gateway(const Gateway& gw, const Scenario& sc, int run_id, size_t threads) {
  Schedule schedule(run_id, sc.lines);
  auto spawn = panel_spawner({gw.http_port, "/ui-panel", kHandsetId, gw.device, nullptr}, schedule);
  auto send = [&](Schedule& s) { return send_controller_lines(gw.controller_port, s, sc.rate); };
  return run(sc, schedule, threads, spawn, send, [&] { return gw.process->cpu_seconds(); });
}

// A run against the benchmark's bare server: once the panels are in,
// `drive(bare, schedule)` sends, and `cpu(bare)` reads the CPU that counts.
template <class Drive, class Cpu>
Summary run_bare_server(const Gateway& gw, const Scenario& sc, int run_id, size_t threads, Drive drive, Cpu cpu) {
  auto ctx = pelmora::ws::secure::SecureServerCtx::load(gw.dir.file("identity.json"), gw.dir.file("device.key"));
  BareServer bare(ctx ? ctx.value() : nullptr);
  if (bare.port() == 0) {
    Summary s;
    s.first_error = "the bare server could not start";
    return s;
  }
  bare.start(sc.panels);
  Schedule schedule(run_id, sc.lines);
  auto spawn = panel_spawner({bare.port(), "/ui-panel", kHandsetId, gw.device, nullptr}, schedule);
  auto send = [&](Schedule& s) -> Sent {
    if (bare.stop_accepting() != sc.panels) return {};
    return drive(bare, s);
  };
  return run(sc, schedule, threads, spawn, send, [&] { return cpu(bare); });
}

// The gateway's own message (from the batching-off run) to the same panels,
// from the bare server: only its send() calls are counted.
Summary run_bare(const Gateway& gw, const Scenario& sc, const Sample& sample, int run_id, size_t threads) {
  return run_bare_server(
      gw, sc, run_id, threads,
      [&](BareServer& bare, Schedule& s) -> Sent {
        return {pace_lines(s, sc.rate, [&](size_t k) { return bare.send_to_all(sample.with_value(s.value(k))); }), -1};
      },
      [](const BareServer& bare) { return bare.send_cpu_seconds(); });
}

// The same controller lines to the bare server's relay, which reads them and
// seals the gateway's own message around each value for every panel: all of
// its thread's CPU counts.
Summary run_relay(const Gateway& gw, const Scenario& sc, const Sample& sample, int run_id, size_t threads) {
  return run_bare_server(
      gw, sc, run_id, threads,
      [&](BareServer& bare, Schedule& s) -> Sent {
        const uint16_t port = bare.start_relay(sample, s.marker);
        return port == 0 ? Sent{} : send_controller_lines(port, s, sc.rate);
      },
      [](const BareServer& bare) { return bare.relay_cpu_seconds(); });
}

// `tls` (for a mosquitto with a TLS WebSocket listener) is the subscribers'
// client context.
Summary run_mosquitto(const Mosquitto& m, const Scenario& sc, int run_id, size_t threads,
                      boost::asio::ssl::context* tls = nullptr) {
  Schedule schedule(run_id, sc.lines);
  auto spawn = [&](ClientPool& pool, size_t i, ClientRecord& rec, const std::atomic<bool>* closing) {
    SubscriberTarget t{m.ws_port, kTopic, "bench-sub-" + std::to_string(run_id) + "-" + std::to_string(i), closing,
                       tls};
    pool.spawn(i, [t, &schedule, &rec] { return run_subscriber(t, schedule, rec); });
  };
  auto send = [&](Schedule& s) -> Sent {
    int fd = connect_blocking(m.tcp_port);
    if (fd < 0) return {};
    char ack[4];
    if (!write_all(fd, mqtt::connect("bench-pub-" + std::to_string(run_id))) || ::recv(fd, ack, 4, MSG_WAITALL) != 4 ||
        ack[0] != 0x20 || ack[3] != 0) {
      ::close(fd);
      return {};
    }
    int64_t t0 = send_lines(fd, s, sc.rate, [&](size_t k) {
      std::string payload = s.value(k) + " ";
      payload.resize(kPayloadBytes, 'x');
      return mqtt::publish(kTopic, payload);
    });
    return {t0, fd};
  };
  return run(sc, schedule, threads, spawn, send, [&] { return m.process->cpu_seconds(); });
}

std::string fmt(double v, int digits = 1) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string kilo(double v) { return v >= 1000 ? fmt(v / 1000, 1) + " k" : fmt(v, 0); }

struct Row {
  std::string scenario, system;
  Summary s;
  bool measured = false;
};

void print_row(const Row& r) {
  std::printf("| %s | %s | %s | %s | %s | %s | %llu | %llu | %zu | %s |", r.scenario.c_str(), r.system.c_str(),
              kilo(r.s.per_second).c_str(), fmt(r.s.p50_ms, 2).c_str(), fmt(r.s.p99_ms, 2).c_str(),
              fmt(r.s.max_ms, 1).c_str(), static_cast<unsigned long long>(r.s.lost),
              static_cast<unsigned long long>(r.s.coalesced), r.s.evicted, fmt(r.s.cpu_us_per_value, 2).c_str());
  if (r.s.failed || r.s.bad_messages || r.s.duplicates || !r.s.first_error.empty())
    std::printf(" failed %zu, bad %llu, duplicates %llu %s", r.s.failed,
                static_cast<unsigned long long>(r.s.bad_messages), static_cast<unsigned long long>(r.s.duplicates),
                r.s.first_error.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// The machine is shared: the 1, 5 and 15 minute load averages say how much.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::vector<Scenario> default_scenarios() {
  return {
      {1, 1000, 5000, 0},   {3, 300, 2000, 0},    {10, 1000, 2000, 0}, {10, 0, 2000, 0},
      {100, 1000, 2000, 0}, {100, 2000, 2000, 0}, {100, 3000, 3000, 0}, {100, 0, 3000, 0},
      {1000, 100, 500, 3},  {1000, 0, 1000, 0},
  };
}

// The best of the rounds of one row: the one that cost the server least.
void keep_best(Row& best, Row candidate) {
  const bool usable = candidate.s.cpu_us_per_value > 0 && candidate.s.failed == 0;
  if (!best.measured || (usable && (best.s.cpu_us_per_value <= 0 || candidate.s.cpu_us_per_value < best.s.cpu_us_per_value)))
    best = std::move(candidate);
}

std::vector<size_t> parse_counts(const std::string& text) {
  std::vector<size_t> out;
  if (text == "none") return out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(std::stoul(item));
  return out;
}

// Room for the panels' sockets here and in the servers started from here.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Idle attached panels against a fresh gateway (the default batching): its
// resident memory and descriptors before they come, once they are attached
// and quiet, and after they leave.
void measure_idle_panels(const std::string& server, const std::vector<size_t>& counts, size_t threads) {
  if (counts.empty()) return;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  std::printf("\nIdle attached secure panels (a fresh gateway each, batching on; descriptor limit %llu):\n\n"
              "| panels | RSS before KiB | RSS attached KiB | per panel KiB | descriptors before | attached | "
              "after they left |\n|---|---|---|---|---|---|---|\n",
              static_cast<unsigned long long>(lim.rlim_cur));
  std::fflush(stdout);
  for (size_t n : counts) {
    std::string error;
    auto gw = start_gateway({server, true, 5}, error);
    if (!gw) {
      std::printf("| %zu | gateway did not start: %s |\n", n, error.c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss0 = gw->process->rss_kib();
    const long fds0 = gw->process->open_fds();
    Schedule schedule(0, 1);
    std::atomic<bool> closing{false};
    std::vector<std::unique_ptr<ClientRecord>> recs;
    for (size_t i = 0; i < n; ++i) recs.push_back(std::make_unique<ClientRecord>(1));
    {
      ClientPool pool(threads);
      auto spawn = panel_spawner({gw->http_port, "/ui-panel", kHandsetId, gw->device, nullptr}, schedule);
      for (size_t i = 0; i < n; ++i) spawn(pool, i, *recs[i], &closing);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!all_settled(recs, true) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      size_t ready = 0;
      for (auto& r : recs) ready += r->state.load() == ClientState::kReady;
      // Quiet: every panel has had its replies and nothing else is sent.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long rss1 = gw->process->rss_kib();
      const long fds1 = gw->process->open_fds();
      closing = true;
      pool.close_all(recs);
      pool.join();
      long fds2 = gw->process->open_fds();
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           fds2 > fds0 && std::chrono::steady_clock::now() < end;
           fds2 = gw->process->open_fds())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double per_panel = ready > 0 ? static_cast<double>(rss1 - rss0) / static_cast<double>(ready) : 0;
      std::printf("| %zu | %ld | %ld | %s | %ld | %ld | %ld |", n, rss0, rss1, fmt(per_panel, 2).c_str(), fds0, fds1,
                  fds2);
      if (ready != n) std::printf(" only %zu ready", ready);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}

Options parse(int argc, char** argv) {
  Options o;
  Scenario custom;
  bool has_custom = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--only") o.only = val();
    else if (a == "--server") o.server = val();
    else if (a == "--threads") o.threads = std::stoul(val());
    else if (a == "--rounds") o.rounds = std::stoul(val());
    else if (a == "--memory") o.memory_panels = parse_counts(val());
    else if (a == "--skip-mosquitto") o.mosquitto = false;
    else if (a == "--panels") custom.panels = std::stoul(val()), has_custom = true;
    else if (a == "--rate") custom.rate = std::stod(val()), has_custom = true;
    else if (a == "--lines") custom.lines = std::stoul(val()), has_custom = true;
    else if (a == "--idle") custom.idle_s = std::stod(val()), has_custom = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  if (custom.panels == 0 || custom.lines == 0 || custom.rate < 0 || o.threads == 0 || o.rounds == 0) {
    std::fprintf(stderr, "--panels, --lines, --threads and --rounds must be at least 1, --rate not negative\n");
    std::exit(2);
  }
  o.scenarios = has_custom ? std::vector<Scenario>{custom} : default_scenarios();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options opt = parse(argc, argv);
  raise_descriptor_limit();
  std::string error;
  auto off = start_gateway({opt.server, false, 5}, error);
  auto on = off ? start_gateway({opt.server, true, 5}, error) : nullptr;
  auto mosq = opt.mosquitto && on ? start_mosquitto("/usr/sbin/mosquitto", false, error) : nullptr;
  auto mosq_tls = mosq ? start_mosquitto("/usr/sbin/mosquitto", true, error) : nullptr;
  auto tls_client = mosq_tls ? subscriber_context(mosq_tls->cert_file, error) : nullptr;
  // What every TLS subscriber will negotiate; a listener that fails this fails here.
  const std::string tls_suite = tls_client ? probe_tls(mosq_tls->ws_port, *tls_client, error) : "";
  if (!off || !on || (opt.mosquitto && tls_suite.empty())) {
    std::fprintf(stderr, "fanout_bench: %s\n", error.c_str());
    return 1;
  }

  std::fprintf(stderr,
               "pids (for profiling): pelmora-server %d (batching off), %d (batching on), mosquitto %d, "
               "mosquitto over TLS %d\n",
               off->process->pid(), on->process->pid(), mosq ? mosq->process->pid() : 0,
               mosq_tls ? mosq_tls->process->pid() : 0);
  std::printf("Fan-out over loopback, one run: %zu labels, secure panels on pelmora-server (batching off and on, "
              "5 ms) against WebSocket subscribers of mosquitto (%zu-byte QoS 0), plain and over TLS (%s, a "
              "self-signed P-256 certificate made for the run, a full handshake per subscriber); %zu client "
              "threads; each row the best of %zu rounds; load average at start %s.\nLatency is send to opened; CPU "
              "is the server's run time (all threads) per delivery.\n\n",
              kLabels, kPayloadBytes, mosq_tls ? tls_suite.c_str() : "not run", opt.threads, opt.rounds,
              load_average().c_str());
  std::printf("| scenario | system | deliveries/s | p50 ms | p99 ms | max ms | lost | coalesced | evicted "
              "| CPU µs/delivery |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");

  // Rows: mosquitto, pelmora off, pelmora on, bare, relay, mosquitto over TLS.
  std::vector<std::array<Row, 6>> table;
  int run_id = 0;
  for (const Scenario& sc : opt.scenarios) {
    if (!opt.only.empty() && sc.name().find(opt.only) == std::string::npos) continue;
    std::array<Row, 6> rows;
    for (size_t round = 0; round < opt.rounds; ++round) {
      if (mosq) keep_best(rows[0], {sc.name(), "mosquitto", run_mosquitto(*mosq, sc, ++run_id, opt.threads), true});
      if (mosq_tls)
        keep_best(rows[5], {sc.name(), "mosquitto over TLS",
                            run_mosquitto(*mosq_tls, sc, ++run_id, opt.threads, tls_client.get()), true});
      Row gw_off{sc.name(), "pelmora, batching off", run_gateway(*off, sc, ++run_id, opt.threads), true};
      if (!gw_off.s.sample.empty()) {
        keep_best(rows[3], {sc.name(), "bare send() per delivery",
                            run_bare(*off, sc, gw_off.s.sample, ++run_id, opt.threads), true});
        keep_best(rows[4], {sc.name(), "relay: read, seal, send()",
                            run_relay(*off, sc, gw_off.s.sample, ++run_id, opt.threads), true});
      }
      keep_best(rows[1], std::move(gw_off));
      keep_best(rows[2], {sc.name(), "pelmora, batching on", run_gateway(*on, sc, ++run_id, opt.threads), true});
    }
    for (int i : {0, 5, 1, 3, 4, 2})
      if (rows[i].measured) print_row(rows[i]);
    table.push_back(rows);
  }

  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? fmt(a / b, 2) + "×" : std::string("-"); };
  // The gateway (batching off and on) against the mosquitto of row `peer`.
  auto print_ratios = [&](const char* heading, size_t peer) {
    std::printf("%s| scenario | deliveries/s off | deliveries/s on | CPU/delivery off | CPU/delivery on |\n"
                "|---|---|---|---|---|\n",
                heading);
    for (auto& rows : table) {
      const Summary& m = rows[peer].s;
      std::printf("| %s | %s | %s | %s | %s |\n", rows[1].scenario.c_str(),
                  ratio(rows[1].s.per_second, m.per_second).c_str(), ratio(rows[2].s.per_second, m.per_second).c_str(),
                  ratio(rows[1].s.cpu_us_per_value, m.cpu_us_per_value).c_str(),
                  ratio(rows[2].s.cpu_us_per_value, m.cpu_us_per_value).c_str());
    }
  };
  if (mosq)
    print_ratios("\nRatios to mosquitto over plain WebSockets in the same run (deliveries/s: higher is better; CPU "
                 "per delivery: lower is better):\n\n",
                 0);
  if (mosq_tls)
    print_ratios("\nRatios to mosquitto over TLS WebSockets in the same run, the like-for-like peer: every delivery "
                 "encrypted for its subscriber, as for a secure panel (deliveries/s: higher is better; CPU per "
                 "delivery: lower is better):\n\n",
                 5);
  // A floor (row `floor` of each scenario) and the given rows against it.
  auto print_floor = [&](const char* heading, size_t floor, std::initializer_list<size_t> against) {
    std::printf("%s", heading);
    for (auto& rows : table) {
      const double f = rows[floor].s.cpu_us_per_value;
      std::printf("| %s | %s", rows[1].scenario.c_str(), f > 0 ? fmt(f, 2).c_str() : "-");
      for (size_t i : against) std::printf(" | %s", ratio(rows[i].s.cpu_us_per_value, f).c_str());
      std::printf(" |\n");
    }
  };
  print_floor("\nThe floor of one send() per delivery: the bare server's CPU per delivery, and the gateway's "
              "(batching off) against it; mosquitto's against it where it ran:\n\n"
              "| scenario | bare send() µs/delivery | pelmora off / bare | mosquitto / bare |\n"
              "|---|---|---|---|\n",
              3, {1, 0});
  print_floor("\nThe floor of a gateway that seals each delivery: the relay's CPU per delivery (it reads the "
              "controller's lines and seals and sends the gateway's message for every panel, and does nothing "
              "else), and the gateway's and mosquitto's (plain and over TLS) against it:\n\n"
              "| scenario | relay µs/delivery | pelmora off / relay | pelmora on / relay | mosquitto / relay | "
              "mosquitto TLS / relay |\n"
              "|---|---|---|---|---|---|\n",
              4, {1, 2, 0, 5});
  std::printf("\nWhat one controller line costs before its sends: the gateway's CPU per line (all of it, over the "
              "lines sent) less N × the bare floor; mosquitto's per message the same way:\n\n"
              "| scenario | bare µs/delivery | N × bare | mosquitto µs/message | pelmora off µs/line | pelmora on "
              "µs/line | mosquitto less floor | pelmora off less floor | pelmora on less floor |\n"
              "|---|---|---|---|---|---|---|---|---|\n");
  for (auto& rows : table) {
    const double bare = rows[3].s.cpu_us_per_value;
    const double panels = static_cast<double>(rows[1].s.clients);
    const double lines = static_cast<double>(rows[1].s.lines);
    auto per_line = [&](const Row& r) {
      const bool ran = r.measured && r.s.failed == 0 && r.s.values > 0 && lines > 0;
      return ran ? r.s.cpu_seconds * 1e6 / lines : 0.0;
    };
    auto less = [&](double v) { return v > 0 && bare > 0 ? fmt(v - panels * bare, 2) : std::string("-"); };
    auto show = [](double v) { return v > 0 ? fmt(v, 2) : std::string("-"); };
    const double m = per_line(rows[0]), p_off = per_line(rows[1]), p_on = per_line(rows[2]);
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", rows[1].scenario.c_str(), show(bare).c_str(),
                show(panels * bare).c_str(), show(m).c_str(), show(p_off).c_str(), show(p_on).c_str(),
                less(m).c_str(), less(p_off).c_str(), less(p_on).c_str());
  }
  std::printf("\nLoad average at the end of the fan-out runs: %s.\n", load_average().c_str());
  std::fflush(stdout);
  off.reset();
  on.reset();
  mosq.reset();
  mosq_tls.reset();
  measure_idle_panels(opt.server, opt.memory_panels, opt.threads);
  return 0;
}

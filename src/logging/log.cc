/*
 * Filters and writes console log lines through one spdlog logger held in a state that init
 * installs once. Filter::parse turns the directive text into a list sorted longest target first,
 * and enabled() walks that list to the most specific match. The macros call enabled() before
 * write(), so spdlog itself passes everything. write() builds the line body itself and passes a
 * time from the project clock, which the '*' flag prints as the UTC stamp. Before init, enabled()
 * is false and write() does nothing.
 */
#include "logging/log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "common/wall_clock.h"
#include "logging/stamp.h"

namespace pelmora::logging {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string l = text::ascii_lower(s);
  if (l == "trace") return Level::kTrace;
  if (l == "debug") return Level::kDebug;
  if (l == "info") return Level::kInfo;
  if (l == "warn") return Level::kWarn;
  if (l == "error") return Level::kError;
  if (l == "off") return Level::kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(text::is_ascii_alnum(c) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// A directive covers its own target and anything nested under it by "::". So "a::b" matches "a::b"
// and "a::b::c", but not "a::bc".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct State {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  bool colour = false;
};

// Only init stores this pointer, and only once, so readers load it without the mutex. The mutex
// serialises init alone.
std::atomic<State*> g_state{nullptr};
std::mutex g_init_mutex;

// Every name is padded to five characters so the messages line up.
std::string_view level_name(Level l) {
  switch (l) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return " INFO";
    case Level::kWarn: return " WARN";
    case Level::kError: return "ERROR";
    default: return "  OFF";
  }
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::kTrace: return "\x1b[35m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kWarn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// Fields follow the message as space-separated name=value pairs. The message and the values are
// escaped; the names are not.
void append_body(std::string& out, Level level, std::string_view message, std::initializer_list<Field> fields,
                 bool colour) {
  if (colour) out += level_colour(level);
  out += level_name(level);
  if (colour) out += "\x1b[0m";
  out += ' ';
  out += text::escape_control(message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += text::escape_control(f.value);
  }
}

// The stamp of a line, from the time write() gave it. spdlog's own time
// flags go through the 32-bit time_t on 32-bit ARM and wrap in 2038.
class StampFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(msg.time.time_since_epoch()).count();
    const std::string stamp = utc_stamp(ns);
    dest.append(stamp.data(), stamp.data() + stamp.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<StampFlag>(); }
};

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text_in) {
  Filter f;
  std::string_view rest = text_in;
  bool any = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view d = rest.substr(0, comma);
    // Blanks around a directive are tolerated; an empty one is skipped.
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) {
      size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(d)) {
          f.directives_.push_back({"", *lvl});
        } else if (valid_target(d)) {
          f.directives_.push_back({std::string(d), Level::kTrace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = d.substr(0, eq);
        auto lvl = parse_level(d.substr(eq + 1));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Text with no directive at all, such as "" or " , ", falls back to error for every target.
  if (!any) f.directives_.push_back({"", Level::kError});
  // Later directives for the same target replace earlier ones.
  std::vector<Directive> unique;
  // Walking from the back keeps the last directive for each target. For example,
  // "info,a=debug,a=warn" leaves a=warn and the bare info.
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& u) { return u.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // The stable sort puts longer, more specific targets first and the bare level (empty target)
  // last, so enabled() can stop at the first match.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(unique);
  // max_ starts at kOff and ends at the most verbose level of any directive. With "warn,a=debug"
  // it is kDebug, so trace events are rejected before any scan.
  for (const auto& d : f.directives_) f.max_ = std::min(f.max_, d.level);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // With "warn,a=debug", an info event for "a::x" passes this test, matches "a" first and is
  // enabled. The same event for target "b" reaches the bare warn and is not. A matching kOff
  // directive disables its targets.
  if (level < max_) return false;
  for (const auto& d : directives_)
    if (d.target.empty() || target_matches(d.target, target)) return d.level != Level::kOff && level >= d.level;
  return false;
}

void init(std::string_view level_text) {
  std::lock_guard lock(g_init_mutex);
  if (g_state.load()) return;
  auto* st = new State;
  auto filter = Filter::parse(level_text);
  // Parsing "info" cannot fail, so the dereference always has a value.
  st->filter = filter ? *filter : *Filter::parse("info");
  const char* nc = std::getenv("NO_COLOR");
  // Colour is off only when NO_COLOR is set to a non-empty value.
  st->colour = !(nc && *nc);
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  st->logger = std::make_shared<spdlog::logger>("pelmora", sink);
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<StampFlag>('*').set_pattern("%* %v");
  st->logger->set_formatter(std::move(formatter));
  // Filtering happens in enabled(), so the logger passes every level and flushes after each line.
  st->logger->set_level(spdlog::level::trace);
  st->logger->flush_on(spdlog::level::trace);
  g_state.store(st);
}

bool enabled(Level level, std::string_view target) {
  State* st = g_state.load(std::memory_order_acquire);
  return st && st->filter.enabled(level, target);
}

void write(Level level, std::string_view, std::string_view message, std::initializer_list<Field> fields) {
  State* st = g_state.load(std::memory_order_acquire);
  if (!st) return;
  std::string line;
  line.reserve(128);
  append_body(line, level, message, fields, st->colour);
  // The time comes from our clock rather than spdlog's system_clock, whose
  // seconds are a 32-bit time_t on 32-bit ARM.
  const spdlog::log_clock::time_point when{std::chrono::duration_cast<spdlog::log_clock::duration>(
      std::chrono::nanoseconds(wall_clock::now_ns()))};
  // Every line goes out at spdlog's info level, since the real level is already in the text.
  st->logger->log(when, spdlog::source_loc{}, spdlog::level::info, line);
}

}  // namespace pelmora::logging

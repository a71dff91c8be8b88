// Process-wide console logging: one line per event with time stamp, level,
// message and name=value fields. Every event carries its module path as
// target (for example "pelmora_server::connectors::mqtt") so the directive
// filter can select it; the target itself is not printed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace pelmora::logging {

enum class Level : uint8_t { kTrace = 0, kDebug, kInfo, kWarn, kError, kOff };

// A parsed filter: comma-separated directives, each a level, a target, or
// target=level. The most specific matching target wins.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    Level level;
  };
  std::vector<Directive> directives_;  // longest target first
  Level max_ = Level::kOff;            // the most verbose level any directive enables
};

// Installs the console logger with the given filter text ("info" when the
// text does not parse). A second call has no effect.
void init(std::string_view level_text);

bool enabled(Level level, std::string_view target);

struct Field {
  std::string_view name;
  std::string value;
};

template <class T>
Field field(std::string_view name, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return {name, value ? "true" : "false"};
  } else {
    return {name, fmt::format("{}", value)};
  }
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace pelmora::logging

#define PLOG_AT(lvl, target, msg, ...)                                         \
  do {                                                                         \
    if (::pelmora::logging::enabled(lvl, target))                              \
      ::pelmora::logging::write(lvl, target, msg, {__VA_ARGS__});              \
  } while (0)

#define PLOG_TRACE(target, msg, ...) PLOG_AT(::pelmora::logging::Level::kTrace, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define PLOG_DEBUG(target, msg, ...) PLOG_AT(::pelmora::logging::Level::kDebug, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define PLOG_INFO(target, msg, ...) PLOG_AT(::pelmora::logging::Level::kInfo, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define PLOG_WARN(target, msg, ...) PLOG_AT(::pelmora::logging::Level::kWarn, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define PLOG_ERROR(target, msg, ...) PLOG_AT(::pelmora::logging::Level::kError, target, msg __VA_OPT__(, ) __VA_ARGS__)

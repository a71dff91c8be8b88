// What every fuzz target shares: the entry points, a check that stops the
// run loudly when a property fails (the fuzzer keeps the input), and the
// splitting of one input into the several texts a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace pelmora::fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first `sep` (the whole rest when there is none);
// `rest` moves past it and the separator.
inline std::string_view take_until(std::string_view& rest, std::string_view sep) {
  size_t at = rest.find(sep);
  std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + sep.size());
  return head;
}

inline std::string_view take_line(std::string_view& rest) { return take_until(rest, "\n"); }

// "" or a relative path of non-empty segments, none of them "." or "..".
inline bool is_clean_relative_path(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/' || path.back() == '/') return false;
  while (!path.empty()) {
    std::string_view seg = take_until(path, "/");
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

}  // namespace pelmora::fuzz

// Always on, also in optimised builds.
#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::pelmora::fuzz::check_failed(#cond, __FILE__, __LINE__))

// Error: a failure as a value, carrying its chain of context messages
// (outermost first), as it crosses module boundaries. Result<T> holds either
// a value or an Error; Status is Result<void>, a success or an Error.
//
// Nothing succeeds by default: a Result or Status made from nothing holds
// the error "no result" (the placeholder Asio needs before an operation
// completes). A success is spelled: a value, or Status::success().
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelmora {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // Empty placeholder, only so Asio can hold an Error before completion.
  Error() : Error(std::string()) {}

  // The error of a failed system call, rendered as "<strerror> (os error N)".
  static Error from_errno(int err);

  // Wraps this error as the cause of a new outer message. Out of line: an
  // error path gains nothing from inlining, and g++ 12 inlined it into a
  // false array-bounds warning.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Outermost first, root cause last.
  const std::vector<std::string>& chain() const { return chain_; }
  // The causes below the outermost message.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // The chain as printed at exit after "Error: " (no trailing line feed).
  std::string render() const;

 private:
  std::vector<std::string> chain_;
};

// What a Result made from nothing holds.
inline Error no_result() { return Error("no result"); }

template <class T>
class [[nodiscard]] Result {
 public:
  // The error "no result"; explicit, so `return {}` is no way to succeed.
  explicit Result() : v_(std::in_place_index<1>, no_result()) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // The error "no result", as for every Result made from nothing.
  explicit Result() : Result(no_result()) {}
  Result(Error error) : error_(std::move(error)), failed_(true) {}
  static Result success() { return Result(Success{}); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  struct Success {};
  explicit Result(Success) : failed_(false) {}

  Error error_;
  bool failed_ = true;
};

using Status = Result<void>;

}  // namespace pelmora

#pragma once
// A value or a failure: what "yields success or a failure" means throughout the agent.
//
// `Error` carries a code from a small category of the module that failed, plus the text a log line shows.
// Callers decide by the code (a time-out is `std::errc::timed_out`, never a text to compare) and print the
// message. A module with richer failures uses its own error type as `E`.
#include <cassert>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarquen {

// The codes of failures that belong to no module's own category.
enum class Failure {
  Failed = 1,  // the operation failed; the message says how
};

const std::error_category& failure_category();
inline std::error_code make_error_code(Failure value) {
  return {static_cast<int>(value), failure_category()};
}

struct Error {
  std::error_code code;
  std::string message;

  bool is_timeout() const { return code == std::errc::timed_out; }
};

inline Error make_error(std::string message) {
  return Error{make_error_code(Failure::Failed), std::move(message)};
}
inline Error make_error(std::error_code code, std::string message) { return Error{code, std::move(message)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // T{}: Asio's co_spawn hands a default value beside the exception of a coroutine that threw, so a
  // Result must be default-constructible to travel through it; never a failure that carries no error.
  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const E& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }
  const std::string& error_message() const requires std::is_same_v<E, Error> { return error().message; }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success.
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const {
    assert(!ok());
    return *error_;
  }
  const std::string& error_message() const requires std::is_same_v<E, Error> { return error().message; }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace tarquen

template <>
struct std::is_error_code_enum<tarquen::Failure> : std::true_type {};

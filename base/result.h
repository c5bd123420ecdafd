// What a room gives back where rooms meet: a value, or an error whose kind
// the caller decides by.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// What went wrong, so that a caller decides by it: a bad record is set aside, a bad moment retried.
enum class ErrorKind {
  unreachable,  // the other end cannot be reached now (no connection; SQLSTATE class 08)
  rights,       // refused for a right the caller lacks (SQLSTATE 42501; a file's access)
  rules,        // refused by a rule (SQLSTATE classes 23 and 42 but 42501; a check that failed)
  bad_value,    // the input itself cannot be taken (SQLSTATE class 22; a torn record; a malformed
                // file)
  resources,    // out of resources or stopped by the operator (SQLSTATE classes 53, 57: a timeout)
  io,           // reading or writing failed (a file, a socket, anything without a finer kind)
};

// "unreachable", "rights", ...: the kind as logs and JSON name it.
std::string_view KindName(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string text;
};

// A value or an Error; or, where a room's callers need more than the kind
// (what the error concerns, say), an error type E of its own.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : held_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return held_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(held_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(held_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(held_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const {
    assert(!ok());
    return std::get<1>(held_);
  }

 private:
  std::variant<T, E> held_;
};

// Done, or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  const E& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace base

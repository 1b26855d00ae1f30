// Errors as values. An Error is either "no error" or a failure with its message; the system
// recognises failures that cross subsystems by their text (for example "MOVRIK_NOT_INSTALLED").
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace mm {

class Error {
 public:
  // No error.
  Error() = default;
  // A failure with the given message (an empty message is still a failure).
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  // True when this holds a failure, as in `if (auto err = Do(); err) ...`.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  bool failed_ = false;
};

// A value or the failure that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {       // NOLINT: implicit by design
    if (!error_) error_ = Error("unknown error");
  }

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace mm

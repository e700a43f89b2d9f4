// Error values returned across module borders instead of exceptions.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qpm {

// A failure with the user-facing text that callers log or send as "msg".
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// Nothing on success, the error otherwise.
using Status = std::optional<Error>;

// A value together with an error; on failure the value holds whatever the operation
// could still return (often its zero value).
template <typename T>
struct Result {
  T value{};
  Status err;

  bool ok() const { return !err.has_value(); }
};

template <typename T>
Result<T> Ok(T value) {
  return Result<T>{std::move(value), std::nullopt};
}

template <typename T>
Result<T> Fail(Error err) {
  return Result<T>{T{}, std::move(err)};
}

// The system's text for an errno value in the lower-case form error chains use
// ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace qpm

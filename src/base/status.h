// The service's error type. A Status is either ok or a failure with a code (what kind of
// failure, for callers to branch on) and the user-facing message (what a caller logs or sends as
// "msg", never inspected by code). A Result<T> holds a value when ok and only a failed Status
// otherwise. Nothing of this converts to bool: success reads `ok()`.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace qpm {

enum class StatusCode {
  kOk,
  kNotFound,      // the row or record asked for does not exist
  kDuplicate,     // the row would repeat one that exists
  kInvalidInput,  // a value from a user, a request body or the configuration does not fit
  kPermissionDenied,  // the caller may not act on what it named
  kOutOfRange,    // a page or position beyond what exists
  kUnavailable,   // the database, Redis, Nacos or an HTTP peer cannot be reached or failed
  kResourceExhausted,  // a bounded kind of work is full: try again later
  kInternal,      // anything else
};

// "ok", "not found", "duplicate", "invalid input", "permission denied", "out of range",
// "unavailable", "resource exhausted" or "internal".
std::string_view StatusCodeName(StatusCode code);

class [[nodiscard]] Status {
 public:
  // Ok.
  Status() = default;
  // A failure. `code` must not be kOk: a failure without a kind is taken as kInternal.
  Status(StatusCode code, std::string message);

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // The user-facing text; empty when ok.
  const std::string& message() const { return message_; }

  bool operator==(const Status&) const = default;

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// For test failure messages: `kind: "message"`, or "ok".
void PrintTo(const Status& status, std::ostream* out);

Status NotFoundError(std::string message);
Status DuplicateError(std::string message);
Status InvalidInputError(std::string message);
Status PermissionDeniedError(std::string message);
Status OutOfRangeError(std::string message);
Status ResourceExhaustedError(std::string message);
Status UnavailableError(std::string message);
Status InternalError(std::string message);

namespace internal {
// Writes why to standard error and aborts: a failed Result was asked for its value.
[[noreturn]] void DieOnMissingValue(const Status& status);
}  // namespace internal

// A value, or the failure that kept the operation from producing one.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Status>, "a Result of a Status: use Status");
  static_assert(!std::is_reference_v<T> && !std::is_void_v<T>, "use Status for operations without a value");

 public:
  Result(T value) : state_(std::in_place_index<1>, std::move(value)) {}  // NOLINT: implicit by design
  // Any value that converts to T, so that `return "text";` works for a Result<std::string>.
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_same_v<std::remove_cvref_t<U>, Status> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> && std::is_convertible_v<U &&, T>)
  Result(U&& value) : state_(std::in_place_index<1>, std::forward<U>(value)) {}  // NOLINT
  // A failure. An ok status carries no value, so it becomes InternalError("missing value").
  Result(Status status)  // NOLINT: implicit by design
      : state_(std::in_place_index<0>, status.ok() ? InternalError("missing value") : std::move(status)) {}

  bool ok() const { return state_.index() == 1; }
  const Status& status() const {
    static const Status kOkStatus;
    return ok() ? kOkStatus : std::get<0>(state_);
  }

  // The value; calling these on a failure aborts the process with the failure's message.
  T& value() & { return Checked(), std::get<1>(state_); }
  const T& value() const& { return Checked(), std::get<1>(state_); }
  T&& value() && { return Checked(), std::get<1>(std::move(state_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void Checked() const {
    if (!ok()) internal::DieOnMissingValue(std::get<0>(state_));
  }

  std::variant<Status, T> state_;
};

namespace internal {
inline const Status& StatusOf(const Status& s) { return s; }
template <typename T>
const Status& StatusOf(const Result<T>& r) {
  return r.status();
}
}  // namespace internal

// The system's text for an errno value in the lower-case form the error texts use
// ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace qpm

// Returns from the current function with the failure of `expr` (a Status or a Result) when it is
// not ok; a function returning Result<U> returns that failure as its result.
#define QPM_RETURN_IF_ERROR(expr)                                          \
  do {                                                                     \
    ::qpm::Status qpm_status_ = ::qpm::internal::StatusOf(expr);           \
    if (!qpm_status_.ok()) return qpm_status_;                             \
  } while (false)

#define QPM_STATUS_CONCAT_INNER_(a, b) a##b
#define QPM_STATUS_CONCAT_(a, b) QPM_STATUS_CONCAT_INNER_(a, b)
#define QPM_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr) \
  auto result = (expr);                               \
  if (!result.ok()) return result.status();           \
  lhs = std::move(result).value()

// Evaluates `expr` (a Result); on failure returns its status from the current function,
// otherwise assigns the value to `lhs`, which may declare a variable: QPM_ASSIGN_OR_RETURN(auto rows, Query(...));
#define QPM_ASSIGN_OR_RETURN(lhs, expr) \
  QPM_ASSIGN_OR_RETURN_IMPL_(QPM_STATUS_CONCAT_(qpm_result_, __LINE__), lhs, expr)

// Prints a Status as its message (empty when ok).
template <>
struct fmt::formatter<qpm::Status> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const qpm::Status& status, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(status.message(), ctx);
  }
};

/*
 * Turns status codes into text and builds the failed Status values that the rest of the service
 * returns. Helpers such as NotFoundError go through the two-argument constructor, so its rule that
 * a failure never carries kOk holds for them as well. DieOnMissingValue is where reading the value
 * of a failed Result ends the process.
 */
#include "base/status.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace qpm {

std::string_view StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk: return "ok";
    case StatusCode::kNotFound: return "not found";
    case StatusCode::kDuplicate: return "duplicate";
    case StatusCode::kInvalidInput: return "invalid input";
    case StatusCode::kPermissionDenied: return "permission denied";
    case StatusCode::kOutOfRange: return "out of range";
    case StatusCode::kResourceExhausted: return "resource exhausted";
    case StatusCode::kUnavailable: return "unavailable";
    case StatusCode::kInternal: return "internal";
  }
  // Reached only when a number that matches no enumerator was cast to StatusCode.
  return "internal";
}

// ok() looks at the code alone, so kOk with a message would pass for success.
// Status(StatusCode::kOk, "x") therefore becomes a kInternal failure with the message "x".
Status::Status(StatusCode code, std::string message)
    : code_(code == StatusCode::kOk ? StatusCode::kInternal : code), message_(std::move(message)) {}

void PrintTo(const Status& status, std::ostream* out) {
  if (status.ok()) {
    *out << "ok";
  } else {
    *out << StatusCodeName(status.code()) << ": \"" << status.message() << "\"";
  }
}

Status NotFoundError(std::string message) { return Status(StatusCode::kNotFound, std::move(message)); }
Status DuplicateError(std::string message) { return Status(StatusCode::kDuplicate, std::move(message)); }
Status InvalidInputError(std::string message) { return Status(StatusCode::kInvalidInput, std::move(message)); }
Status PermissionDeniedError(std::string message) {
  return Status(StatusCode::kPermissionDenied, std::move(message));
}
Status OutOfRangeError(std::string message) { return Status(StatusCode::kOutOfRange, std::move(message)); }
Status ResourceExhaustedError(std::string message) {
  return Status(StatusCode::kResourceExhausted, std::move(message));
}
Status UnavailableError(std::string message) { return Status(StatusCode::kUnavailable, std::move(message)); }
Status InternalError(std::string message) { return Status(StatusCode::kInternal, std::move(message)); }

namespace internal {

void DieOnMissingValue(const Status& status) {
  // A string_view need not end in a zero byte, which %s relies on, so the name is copied into a
  // string first.
  std::fprintf(stderr, "quor-plugin-monitor: the value of a failed result was used (%s: %s)\n",
               std::string(StatusCodeName(status.code())).c_str(), status.message().c_str());
  // abort() does not promise to flush streams, so the reason is pushed out before it.
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter changes, so capitals later in the text stay. The unsigned char cast
  // matters because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace qpm

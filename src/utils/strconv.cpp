/*
 * Parses an optional sign and decimal digits into a signed 64-bit integer, quoting the rejected
 * text in the error.
 */
#include "utils/strconv.h"

#include "utils/gofmt.h"

namespace qpm::utils {

Result<int64_t> ParseInt64(const std::string& text) {
  auto fail = [&text](const char* reason) {
    return Fail<int64_t>(Error("strconv.ParseInt: parsing " + gofmt::Quote(text) + ": " + reason));
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return fail("invalid syntax");
  uint64_t magnitude = 0;
  bool out_of_range = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (magnitude > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
      // The loop goes on after an overflow, so a later non-digit still reports invalid syntax and
      // not the range.
      out_of_range = true;
    } else {
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  uint64_t limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
  if (out_of_range || magnitude > limit) return fail("value out of range");
  // Negating while unsigned lets the magnitude 2^63 become INT64_MIN without signed overflow.
  return Ok(negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude));
}

}  // namespace qpm::utils

// Small text helpers shared across modules: trimming and comparing, reading numbers, and the
// plain forms in which lists, header maps and durations appear in log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace qpm::base {

// The text without leading and trailing blanks, tabs and line ends.
std::string Trim(std::string_view s);
// Equal when compared without regard to ASCII case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
// The text with ASCII letters in lower case; other bytes (UTF-8 included) as they are.
std::string ToLowerAscii(std::string_view s);
// Equal byte for byte, in a time that depends on the lengths only, not on where the texts
// differ: for comparing a secret with what a caller sent.
bool EqualsInConstantTime(std::string_view a, std::string_view b);

// The parts between separators, empty ones included: "a,,b" gives "a", "" and "b"; "" gives one
// empty part.
std::vector<std::string> SplitKeepingEmpty(std::string_view text, char separator);
// The items of a setting's list separated by commas, blanks or both: "a, b c" gives "a", "b"
// and "c"; empty items are dropped.
std::vector<std::string> SplitList(std::string_view text);

// A signed decimal 64-bit integer with an optional sign and nothing around it. Fails with
// kInvalidInput: `invalid number "abc"`, or `number "99999999999999999999" out of range`.
Result<int64_t> ParseInt64(std::string_view text);

// The items between brackets, separated by blanks: "[a b c]", "[1 2]", "[]".
std::string JoinPlain(const std::vector<std::string>& items);
std::string JoinPlain(const std::vector<int64_t>& items);
// The entries in key order as "map[k1:[v1 v2] k2:[v3]]".
std::string JoinPlainMap(const std::map<std::string, std::vector<std::string>>& entries);

// A duration in the largest unit that fits, fractions without trailing zeros: "0s", "150ns",
// "523.4µs", "1.503ms", "2s", "2m3s", "1h2m3s", "-1.5µs".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace qpm::base

/*
 * Trims, compares, splits and parses text, and renders lists, maps and durations for reading. The
 * functions keep no state between calls and return their results as new values. ParseInt64 is the
 * one that can fail, and it reports that through a Result; JoinPlainMap builds on JoinPlain, and
 * FormatDuration on AppendScaled.
 */
#include "base/text.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace qpm::base {

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Empty or all-blank text ends here, so both positions below are valid and b <= e.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  // Both ends are inclusive, hence the + 1: for " ab " b is 1 and e is 2, which gives a length of
  // 2.
  return std::string(s.substr(b, e - b + 1));
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool EqualsInConstantTime(std::string_view a, std::string_view b) {
  // Every byte of the longer text is read whatever the others hold.
  const size_t n = std::max(a.size(), b.size());
  // Unequal lengths must count from the start: the shorter text is padded with zeros below, so "a"
  // and "a" followed by a zero byte would otherwise compare equal.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR and judged only after the loop; an early return would
    // reveal through its timing where the first one lies.
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

std::vector<std::string> SplitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    // The part is added before the end is tested, so the text after the last separator is kept
    // even when empty: "a," gives "a" and "".
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  std::string item;
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!item.empty()) items.push_back(std::move(item));
      // A moved-from string has an unspecified content, so it is cleared before the next item is
      // gathered.
      item.clear();
    } else {
      item += c;
    }
  }
  // The last item has no separator after it to trigger the push in the loop.
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

Result<int64_t> ParseInt64(std::string_view text) {
  // The text is quoted only when it is refused: most numbers parse.
  auto quoted = [text] { return fmt::format("\"{}\"", text); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches empty text as well as a lone "+" or "-".
  if (i == text.size()) return InvalidInputError("invalid number " + quoted());
  // Digits are gathered unsigned, because the magnitude of the smallest int64_t, 2^63, does not
  // fit in an int64_t.
  uint64_t magnitude = 0;
  bool out_of_range = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return InvalidInputError("invalid number " + quoted());
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests magnitude * 10 + digit > UINT64_MAX without overflowing. With magnitude
    // 1844674407370955161 a digit 5 still fits, giving exactly UINT64_MAX, while a digit 6 does
    // not.
    if (magnitude > (UINT64_MAX - digit) / 10) {
      out_of_range = true;  // keep reading: a later non-digit makes it invalid instead
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  uint64_t limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
  if (out_of_range || magnitude > limit) return InvalidInputError("number " + quoted() + " out of range");
  // The negation is done in unsigned arithmetic, where it is defined for 2^63 too; the conversion
  // then gives the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Items are written without quotes or escapes, so {"a b"} and {"a", "b"} both give "[a b]"; the
// form is for reading, not for parsing back.
std::string JoinPlain(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string JoinPlain(const std::vector<int64_t>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(items[i]);
  }
  return out + "]";
}

std::string JoinPlainMap(const std::map<std::string, std::vector<std::string>>& entries) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, values] : entries) {
    if (!first) out += ' ';
    first = false;
    out += key + ":" + JoinPlain(values);
  }
  return out + "]";
}

namespace {

// Writes v / 10^digits with the trailing zeros of the fraction removed.
void AppendScaled(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  // Restores the leading zeros that to_string drops. For v = 1050000 and 6 digits the fraction
  // 50000 becomes "050000", then "05" once the end is trimmed, and the result is "1.05".
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // The magnitude, computed so that the most negative count does not overflow.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) {
    AppendScaled(out, u, 3);
    return out + "µs";
  }
  if (u < 1000000000) {
    AppendScaled(out, u, 6);
    return out + "ms";
  }
  uint64_t total_seconds = u / 1000000000;
  uint64_t hours = total_seconds / 3600;
  uint64_t minutes = (total_seconds / 60) % 60;
  if (hours) out += std::to_string(hours) + "h";
  // Minutes appear whenever hours do, even as zero: 3600 s gives "1h0m0s".
  if (hours || minutes) out += std::to_string(minutes) + "m";
  // What is left below a full minute, still in nanoseconds, so the seconds keep their fraction:
  // 61.5 s leaves 1500000000 and gives "1m1.5s".
  AppendScaled(out, u % 60000000000ULL, 9);
  return out + "s";
}

}  // namespace qpm::base

/*
 * Splits a path pattern once into literal and time segments, which Format then joins for a given
 * local time. A bad sequence therefore fails in Compile, not while an entry is being written.
 */
#include "logger/strftime_pattern.h"

#include <string_view>

namespace qpm::logger {
namespace {

constexpr std::string_view kVerbs = "AaBbCcDdeFHIjklMmnpRrSTtUuVvWwXxYyZz";

std::string FormatVerb(char verb, const std::tm& t) {
  // Built from three other sequences, as standard strftime has no %v: 1 May 2024 gives "
  // 1-May-2024" in the C locale, %e padding the day with a blank.
  if (verb == 'v') {
    return FormatVerb('e', t) + "-" + FormatVerb('b', t) + "-" + FormatVerb('Y', t);
  }
  const char format[] = {'%', verb, '\0'};
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &t);
  return std::string(buf, n);
}

}  // namespace

Result<StrftimePattern> StrftimePattern::Compile(const std::string& pattern) {
  auto fail = [](const std::string& why) {
    return InvalidInputError("invalid strftime pattern: failed to compile pattern: " + why);
  };
  StrftimePattern compiled;
  std::string literal;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      literal += pattern[i];
      continue;
    }
    if (i + 1 == pattern.size()) return fail("stray %");
    char verb = pattern[++i];
    if (verb == '%') {
      // Joins the literal being collected instead of ending it: "a%%b-%Y.log" becomes the segments
      // "a%b-", Y and ".log".
      literal += '%';
      continue;
    }
    if (kVerbs.find(verb) == std::string_view::npos) {
      return fail(std::string("unknown time format specification: ") + verb);
    }
    if (!literal.empty()) compiled.segments_.push_back({false, literal});
    literal.clear();
    compiled.segments_.push_back({true, std::string(1, verb)});
  }
  if (!literal.empty()) compiled.segments_.push_back({false, literal});
  return compiled;
}

std::string StrftimePattern::Format(const std::tm& local) const {
  std::string out;
  for (const auto& s : segments_) out += s.verb ? FormatVerb(s.text[0], local) : s.text;
  return out;
}

}  // namespace qpm::logger

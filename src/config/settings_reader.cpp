/*
 * Turns the scalars of one config section into typed settings, treating what a setting holds on
 * entry as its default. A reader typically fetches text through Scalar, parses and range-checks
 * it, then stores the result. Failures take two routes: unreadable text adds a line to notes_ and
 * reading goes on, while a list or mapping is recorded in the shared decoder, whose Finish then
 * fails the document. Decoder and notes are held by reference, so both must outlive the reader.
 */
#include "config/settings_reader.h"

#include <algorithm>

#include "base/text.h"

namespace qpm::config {

SettingsReader::SettingsReader(YamlDecoder& decoder, const YAML::Node& section, std::string section_name,
                               std::vector<std::string>& notes)
    : decoder_(decoder), section_(section), section_name_(std::move(section_name)), notes_(notes) {}

std::string SettingsReader::Scalar(const char* key) {
  // Starts empty because the decoder leaves it untouched when there is nothing to read; callers
  // therefore cannot tell an absent key from an empty string.
  std::string text;
  decoder_.Text(section_, key, text);
  return text;
}

void SettingsReader::Invalid(const char* key, const std::string& text, const std::string& fallback) {
  notes_.push_back("invalid " + section_name_ + "." + key + " " + text + ", using " + fallback);
}

void SettingsReader::Refused(const char* key, const std::string& reason, const std::string& fallback) {
  notes_.push_back("invalid " + section_name_ + "." + key + ": " + reason + ", using " + fallback);
}

void SettingsReader::Text(const char* key, std::string& out) {
  if (std::string text = Scalar(key); !text.empty()) out = std::move(text);
}

void SettingsReader::Count(const char* key, size_t& out, size_t minimum, size_t maximum) {
  const std::string text = Scalar(key);
  if (text.empty()) return;
  Result<int64_t> n = base::ParseInt64(text);
  // The sign is tested before the casts: -1 would become the largest uint64_t and pass the default
  // maximum of SIZE_MAX.
  if (n.ok() && *n >= 0 && static_cast<uint64_t>(*n) >= minimum && static_cast<uint64_t>(*n) <= maximum) {
    out = static_cast<size_t>(*n);
    return;
  }
  Invalid(key, text, std::to_string(out));
}

void SettingsReader::Count(const char* key, int64_t& out, int64_t minimum, int64_t maximum) {
  const std::string text = Scalar(key);
  if (text.empty()) return;
  Result<int64_t> n = base::ParseInt64(text);
  if (n.ok() && *n >= minimum && *n <= maximum) {
    out = *n;
    return;
  }
  Invalid(key, text, std::to_string(out));
}

void SettingsReader::Duration(const char* key, std::chrono::milliseconds& out) {
  Duration(key, out, ("using " + std::to_string(out.count()) + "ms").c_str());
}

void SettingsReader::Duration(const char* key, std::chrono::milliseconds& out, const char* otherwise) {
  Duration(key, out, [](const std::string& text) -> Result<std::chrono::milliseconds> {
    Result<int64_t> ns = ParseDuration(text);
    // The division drops what is below a millisecond: "1500us" is 1,500,000 ns and gives 1 ms,
    // while "999us" is refused. A bare "10" is refused too, since ParseDuration wants a unit.
    if (ns.ok() && *ns >= 1'000'000) return std::chrono::milliseconds(*ns / 1'000'000);
    return InvalidInputError("below a millisecond or not a duration");
  }, otherwise);
}

void SettingsReader::Duration(const char* key, std::chrono::seconds& out, std::chrono::seconds at_least) {
  std::chrono::milliseconds value = out;
  Duration(key, value);
  // The cast truncates, so "1500ms" gives 1 s. Raising to at_least adds no note and applies to a
  // default as well.
  out = std::max(std::chrono::duration_cast<std::chrono::seconds>(value), at_least);
}

void SettingsReader::DurationOrOff(const char* key, std::chrono::milliseconds& out) {
  // Just the exact text "0" switches off; "0s" goes on to Duration, which refuses it as below a
  // millisecond. That second lookup is harmless, as the decoder keeps one copy of a repeated shape
  // error.
  if (Scalar(key) == "0") {
    out = std::chrono::milliseconds(0);
    return;
  }
  Duration(key, out);
}

void SettingsReader::DurationOrOff(const char* key, std::chrono::milliseconds& out, const char* otherwise,
                                   std::chrono::milliseconds limit, const char* limit_name) {
  const std::string text = Scalar(key);
  if (text == "0") {
    out = std::chrono::milliseconds(0);
    return;
  }
  Duration(key, out, otherwise);
  if (out > limit) {
    notes_.push_back(section_name_ + "." + key + " " + text + " is longer than " + limit_name + ", using " +
                     std::to_string(limit.count()) + " ms");
    out = limit;
  }
}

void SettingsReader::Switch(const char* key, bool& out) {
  const std::string text = Scalar(key);
  if (text.empty()) return;
  if (text == "true" || text == "false") {
    out = text == "true";
    return;
  }
  Invalid(key, text, out ? "true" : "false");
}

void SettingsReader::Budget(const char* key, size_t& running, size_t& waiting) {
  const std::string text = Scalar(key);
  if (text.empty()) return;
  std::vector<std::string> parts = base::SplitKeepingEmpty(text, ',');
  Result<int64_t> r = parts.size() == 2 ? base::ParseInt64(base::Trim(parts[0])) : InvalidInputError("");
  Result<int64_t> w = parts.size() == 2 ? base::ParseInt64(base::Trim(parts[1])) : InvalidInputError("");
  // Both halves are checked before either is stored, so a pair such as "4,5000" is refused whole
  // and running keeps its default too.
  if (r.ok() && w.ok() && *r >= 1 && *r <= 4096 && *w >= 0 && *w <= 4096) {
    running = static_cast<size_t>(*r);
    waiting = static_cast<size_t>(*w);
    return;
  }
  Invalid(key, text, std::to_string(running) + "," + std::to_string(waiting));
}

void SettingsReader::Networks(const char* key, base::AddressRanges& out, const char* fallback, const char* none) {
  const std::string text = Scalar(key);
  // An absent key does not keep what out holds, as it does in the other readers: the fallback text
  // is parsed and stored over it.
  const std::string chosen = text.empty() ? fallback : text == none ? "" : text;
  Result<base::AddressRanges> ranges = base::AddressRanges::Parse(chosen);
  if (!ranges.ok()) {
    Refused(key, ranges.status().message(), fallback);
    ranges = base::AddressRanges::Parse(fallback);
  }
  if (ranges.ok()) out = std::move(ranges).value();
}

}  // namespace qpm::config

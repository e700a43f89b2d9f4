// The settings of one feature are one struct whose field list names each setting's key, kind and
// range once; its default is the field's initial value. The list is written beside the struct:
//
//   template <typename V>
//   void Visit(V& v) {
//     v.Count("senders", senders, 1, 64);    // sending threads per instance
//     v.Duration("send_timeout", delivery.timeout);  // deadline of one send
//   }
//
// and walked by SettingsReader (config.yaml into the struct) and by SettingsCatalog (each key
// and its default, which the tests hold against the README).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/address_ranges.h"
#include "config/yaml_decode.h"

namespace qpm::config {

// Reads one section of config.yaml. A value of the wrong shape (a list or a mapping where a
// scalar belongs) is the decoder's error and refuses the file; a scalar that does not read as
// its setting's kind leaves the default and is noted as "invalid <section>.<key> <text>, using
// <default>", which start-up logs. An absent or empty value leaves the default.
class SettingsReader {
 public:
  SettingsReader(YamlDecoder& decoder, const YAML::Node& section, std::string section_name,
                 std::vector<std::string>& notes);

  void Text(const char* key, std::string& out);
  // A whole number from `minimum` to `maximum`.
  void Count(const char* key, size_t& out, size_t minimum = 1, size_t maximum = SIZE_MAX);
  void Count(const char* key, int64_t& out, int64_t minimum, int64_t maximum);
  // At least a millisecond ("10s", "1m30s").
  void Duration(const char* key, std::chrono::milliseconds& out);
  // As Duration, a refused value noted as "invalid <section>.<key> <text>, <otherwise>".
  void Duration(const char* key, std::chrono::milliseconds& out, const char* otherwise);
  // As Duration, in whole seconds and raised to `at_least` when below it.
  void Duration(const char* key, std::chrono::seconds& out, std::chrono::seconds at_least);
  // As Duration, where "0" is zero: the thing is off.
  void DurationOrOff(const char* key, std::chrono::milliseconds& out);
  // As DurationOrOff, a refused value noted as "invalid <section>.<key> <text>, <otherwise>", and
  // never above `limit`: a longer value is cut to it and noted as "<section>.<key> <text> is
  // longer than <limit_name>, using <limit> ms".
  void DurationOrOff(const char* key, std::chrono::milliseconds& out, const char* otherwise,
                     std::chrono::milliseconds limit, const char* limit_name);
  // A duration of the feature's own form, read by `parse` (text -> Result<milliseconds>); a value
  // it refuses leaves the default and is noted as "invalid <section>.<key> <text>, <otherwise>".
  template <typename Parse>
  void Duration(const char* key, std::chrono::milliseconds& out, Parse parse, const char* otherwise) {
    const std::string text = Scalar(key);
    if (text.empty()) return;
    Result<std::chrono::milliseconds> parsed = parse(text);
    if (parsed.ok()) {
      out = *parsed;
    } else {
      notes_.push_back("invalid " + section_name_ + "." + key + " " + text + ", " + otherwise);
    }
  }
  void Switch(const char* key, bool& out);  // "true" or "false"
  // "<running>,<waiting>" of a work budget, each up to 4096 and at least one running.
  void Budget(const char* key, size_t& running, size_t& waiting);
  // A list of networks; `fallback` when absent or refused, and `none` names no network at all.
  void Networks(const char* key, base::AddressRanges& out, const char* fallback, const char* none);
  // A value of the feature's own form, read by `parse` (text -> Result<T>); a value it refuses
  // is noted as "invalid <section>.<key>: <reason>, using <fallback>" and leaves the default.
  template <typename T, typename Parse>
  void Parsed(const char* key, T& out, Parse parse, const char* fallback) {
    const std::string text = Scalar(key);
    if (text.empty()) return;
    auto parsed = parse(text);
    if (parsed.ok()) {
      out = std::move(parsed).value();
    } else {
      Refused(key, parsed.status().message(), fallback);
    }
  }

 private:
  // The scalar text of `key`, or empty when it is absent, null or not a scalar (the last one
  // recorded by the decoder).
  std::string Scalar(const char* key);
  void Invalid(const char* key, const std::string& text, const std::string& fallback);
  void Refused(const char* key, const std::string& reason, const std::string& fallback);

  YamlDecoder& decoder_;
  YAML::Node section_;
  std::string section_name_;
  std::vector<std::string>& notes_;
};

// Each key of a settings struct with its kind and default, in the order of its field list.
class SettingsCatalog {
 public:
  enum class Kind { kText, kCount, kDuration, kSwitch, kBudget, kNetworks, kParsed };
  struct Entry {
    std::string key;  // "<section>.<key>"
    Kind kind;
    // The default as an operator writes it: a count's digits, a duration's milliseconds ("0" for
    // off), "true"/"false", "<running>,<waiting>", a network list's text.
    std::string default_value;
  };

  explicit SettingsCatalog(std::string section_name) : section_name_(std::move(section_name)) {}

  void Text(const char* key, std::string& out) { Add(key, Kind::kText, out); }
  void Count(const char* key, size_t& out, size_t = 1, size_t = SIZE_MAX) { Add(key, Kind::kCount, std::to_string(out)); }
  void Count(const char* key, int64_t& out, int64_t, int64_t) { Add(key, Kind::kCount, std::to_string(out)); }
  void Duration(const char* key, std::chrono::milliseconds& out) { Add(key, Kind::kDuration, std::to_string(out.count())); }
  void Duration(const char* key, std::chrono::milliseconds& out, const char*) { Duration(key, out); }
  void Duration(const char* key, std::chrono::seconds& out, std::chrono::seconds) {
    Add(key, Kind::kDuration, std::to_string(out.count() * 1000));
  }
  void DurationOrOff(const char* key, std::chrono::milliseconds& out) { Duration(key, out); }
  void DurationOrOff(const char* key, std::chrono::milliseconds& out, const char*, std::chrono::milliseconds,
                     const char*) {
    Duration(key, out);
  }
  template <typename Parse>
  void Duration(const char* key, std::chrono::milliseconds& out, Parse, const char*) {
    Duration(key, out);
  }
  void Switch(const char* key, bool& out) { Add(key, Kind::kSwitch, out ? "true" : "false"); }
  void Budget(const char* key, size_t& running, size_t& waiting) {
    Add(key, Kind::kBudget, std::to_string(running) + "," + std::to_string(waiting));
  }
  void Networks(const char* key, base::AddressRanges&, const char* fallback, const char*) {
    Add(key, Kind::kNetworks, fallback);
  }
  // A feature's own form; its default is the fallback's text, which may be a phrase ("the
  // same-host rule") rather than a value.
  template <typename T, typename Parse>
  void Parsed(const char* key, T&, Parse, const char* fallback) {
    Add(key, Kind::kParsed, fallback);
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  void Add(const char* key, Kind kind, std::string default_value) {
    entries_.push_back({section_name_ + "." + key, kind, std::move(default_value)});
  }

  std::string section_name_;
  std::vector<Entry> entries_;
};

}  // namespace qpm::config

// Decoding of configuration documents into records with the usual YAML mapping rules:
// unknown keys are ignored, absent or null keys leave the field as it is, a scalar given for a
// text field is taken as written, and type mismatches are gathered into one error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/status.h"

namespace qpm::config {

class YamlDecoder {
 public:
  // The mapping under `key`, or an undefined node when the key is absent, null or not a mapping
  // (the last one is recorded as an error).
  YAML::Node Record(const YAML::Node& parent, const char* key);
  void Text(const YAML::Node& parent, const char* key, std::string& out);
  void Signed(const YAML::Node& parent, const char* key, int64_t& out);
  void Unsigned(const YAML::Node& parent, const char* key, uint64_t& out);
  // A duration text such as "5s" or "1m30s"; a bare integer counts nanoseconds.
  void Duration(const YAML::Node& parent, const char* key, int64_t& out);
  // As Signed and Duration, for settings with a range: a value that decodes but fails `valid` is
  // recorded as `field "<key>": expected <expected>, got "<text>"` and leaves `out` as it is.
  void Signed(const YAML::Node& parent, const char* key, int64_t& out, bool (*valid)(int64_t), const char* expected);
  void Duration(const YAML::Node& parent, const char* key, int64_t& out, bool (*valid)(int64_t),
                const char* expected);

  // Checks that the document root is a mapping.
  bool Root(const YAML::Node& root);
  // Nothing when every value fitted; otherwise one kInvalidInput error listing each value that
  // did not, one line each:
  //   yaml: values that do not fit the configuration:
  //     line 2: field "max_file": expected an unsigned number, got "abc"
  //     line 4: field "level": expected a text, got a mapping
  // A value is quoted only when it is a scalar; lists and mappings are named by their kind.
  Status Finish() const;

 private:
  YAML::Node Field(const YAML::Node& parent, const char* key);
  // Decodes with `decode`, then applies the range check of the public overloads.
  void Checked(const YAML::Node& parent, const char* key, int64_t& out, bool (*valid)(int64_t), const char* expected,
               void (YamlDecoder::*decode)(const YAML::Node&, const char*, int64_t&));
  // `key` is null for the document root.
  void Mismatch(const YAML::Node& node, const char* key, const char* expected);
  std::vector<std::string> errors_;
};

// Parses a duration text: a sequence of decimal numbers with units ns, us, µs, ms, s, m, h.
// Fails with `invalid duration "5x"` (kInvalidInput).
Result<int64_t> ParseDuration(const std::string& text);

}  // namespace qpm::config

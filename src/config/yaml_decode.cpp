/*
 * Reads typed values out of a parsed YAML tree and gathers the misfits instead of stopping at the
 * first. The typed readers look a key up with Field, return quietly when it is absent or null, and
 * otherwise either store the value or add a line to errors_ through Mismatch, leaving the output
 * as it was. Finish turns the gathered lines into one status, so it must be called after the last
 * read. ParseDuration stands apart from the tree and works on plain text.
 */
#include "config/yaml_decode.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace qpm::config {
namespace {

bool IsNullValue(const YAML::Node& n) {
  if (n.IsNull()) return true;
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so an unquoted null counts as no value
  // while a quoted "null" stays a text.
  if (!n.IsScalar() || n.Tag() != "?") return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool LooksLikeInt(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// What a value is, for the error texts: `"abc"` for a scalar, else "a list" or "a mapping".
std::string Described(const YAML::Node& n) {
  if (n.IsMap()) return "a mapping";
  if (n.IsSequence()) return "a list";
  return "\"" + n.Scalar() + "\"";
}

}  // namespace

YAML::Node YamlDecoder::Field(const YAML::Node& parent, const char* key) {
  if (!parent.IsDefined() || !parent.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  // Keys are compared by their text, and the first match wins when a key is repeated. The
  // undefined node returned for a missing key lets callers test IsDefined.
  for (const auto& item : parent) {
    if (item.first.IsScalar() && item.first.Scalar() == key) return item.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

void YamlDecoder::Mismatch(const YAML::Node& node, const char* key, const char* expected) {
  std::string where = key ? "field \"" + std::string(key) + "\": " : std::string("the document: ");
  std::string error = "line " + std::to_string(node.Mark().line + 1) + ": " + where + "expected " + expected +
                      ", got " + Described(node);
  // A section that two settings structs share is looked up by each; its misfit is one line.
  if (std::find(errors_.begin(), errors_.end(), error) == errors_.end()) errors_.push_back(std::move(error));
}

bool YamlDecoder::Root(const YAML::Node& root) {
  if (root.IsMap()) return true;
  // A null root is no error: the caller gets false, skips its reads and keeps its defaults.
  if (!IsNullValue(root)) Mismatch(root, nullptr, "a mapping");
  return false;
}

YAML::Node YamlDecoder::Record(const YAML::Node& parent, const char* key) {
  YAML::Node n = Field(parent, key);
  if (!n.IsDefined() || IsNullValue(n)) return YAML::Node(YAML::NodeType::Undefined);
  if (!n.IsMap()) {
    Mismatch(n, key, "a mapping");
    // Lookups in an undefined section find nothing, so its fields keep their defaults and a
    // misshapen section yields one error, not one per field.
    return YAML::Node(YAML::NodeType::Undefined);
  }
  return n;
}

void YamlDecoder::Text(const YAML::Node& parent, const char* key, std::string& out) {
  YAML::Node n = Field(parent, key);
  if (!n.IsDefined() || IsNullValue(n)) return;
  if (!n.IsScalar()) return Mismatch(n, key, "a text");
  out = n.Scalar();
}

void YamlDecoder::Signed(const YAML::Node& parent, const char* key, int64_t& out) {
  YAML::Node n = Field(parent, key);
  if (!n.IsDefined() || IsNullValue(n)) return;
  // The tag test refuses quoted numbers: 5 is accepted, "5" in quotes is not.
  if (!n.IsScalar() || n.Tag() != "?") return Mismatch(n, key, "a number");
  Result<int64_t> v = base::ParseInt64(n.Scalar());
  if (!v.ok()) return Mismatch(n, key, "a number");
  out = *v;
}

void YamlDecoder::Unsigned(const YAML::Node& parent, const char* key, uint64_t& out) {
  YAML::Node n = Field(parent, key);
  if (!n.IsDefined() || IsNullValue(n)) return;
  if (!n.IsScalar() || n.Tag() != "?") return Mismatch(n, key, "an unsigned number");
  // Parsing as int64_t limits the accepted range to 0 through 2^63-1, although the output could
  // hold more.
  Result<int64_t> v = base::ParseInt64(n.Scalar());
  if (!v.ok() || *v < 0) return Mismatch(n, key, "an unsigned number");
  out = static_cast<uint64_t>(*v);
}

void YamlDecoder::Duration(const YAML::Node& parent, const char* key, int64_t& out) {
  YAML::Node n = Field(parent, key);
  if (!n.IsDefined() || IsNullValue(n)) return;
  if (!n.IsScalar()) return Mismatch(n, key, "a duration");
  // A plain integer is taken as nanoseconds, so 5 means 5 ns. A quoted "5" goes to ParseDuration
  // and is refused for having no unit.
  if (n.Tag() == "?" && LooksLikeInt(n.Scalar())) {
    Result<int64_t> v = base::ParseInt64(n.Scalar());
    if (!v.ok()) return Mismatch(n, key, "a duration");
    out = *v;
    return;
  }
  Result<int64_t> d = ParseDuration(n.Scalar());
  if (!d.ok()) return Mismatch(n, key, "a duration");
  out = *d;
}

void YamlDecoder::Checked(const YAML::Node& parent, const char* key, int64_t& out, bool (*valid)(int64_t),
                          const char* expected, void (YamlDecoder::*decode)(const YAML::Node&, const char*, int64_t&)) {
  // Decodes into a copy so that out changes only once the range check has passed. For example,
  // "1500ms" for connect_timeout decodes to 1,500,000,000 ns, fails the whole-seconds test and
  // leaves the 5 s default. An absent key leaves the copy at the default, which is then checked
  // too.
  int64_t value = out;
  size_t errors = errors_.size();
  (this->*decode)(parent, key, value);
  // The decoders return nothing, so a new entry in errors_ is the sign of a failed read; leaving
  // here avoids a second error about the range.
  if (errors_.size() != errors) return;
  if (!valid(value)) return Mismatch(Field(parent, key), key, expected);
  out = value;
}

void YamlDecoder::Signed(const YAML::Node& parent, const char* key, int64_t& out, bool (*valid)(int64_t),
                         const char* expected) {
  Checked(parent, key, out, valid, expected, &YamlDecoder::Signed);
}

void YamlDecoder::Duration(const YAML::Node& parent, const char* key, int64_t& out, bool (*valid)(int64_t),
                           const char* expected) {
  Checked(parent, key, out, valid, expected, &YamlDecoder::Duration);
}

Status YamlDecoder::Finish() const {
  if (errors_.empty()) return Status::Ok();
  std::string text = "yaml: values that do not fit the configuration:";
  for (const auto& e : errors_) text += "\n  " + e;
  return InvalidInputError(text);
}

// Sums number-and-unit pairs into nanoseconds: "1m30s" adds 60e9 and 30e9 to give 90,000,000,000,
// and "1.5h" gives 5,400,000,000,000. One leading sign covers the whole text, and zero alone may
// go without a unit.
Result<int64_t> ParseDuration(const std::string& text) {
  auto invalid = [&text]() { return InvalidInputError("invalid duration \"" + text + "\""); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (text.substr(i) == "0") return int64_t{0};
  if (i == text.size()) return invalid();
  long double total = 0;
  while (i < text.size()) {
    size_t start = i;
    long double value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    if (i < text.size() && text[i] == '.') {
      long double scale = 0.1L;
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) value += (text[i] - '0') * scale;
    }
    if (i == start) return invalid();
    // The unit runs to the next digit or dot, which keeps the multi-byte micro signs whole; a
    // space becomes part of it, so "1 h" is refused.
    size_t unit_start = i;
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9') && text[i] != '.') ++i;
    std::string unit = text.substr(unit_start, i - unit_start);
    long double ns;
    if (unit == "ns") ns = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") ns = 1e3L;
    else if (unit == "ms") ns = 1e6L;
    else if (unit == "s") ns = 1e9L;
    else if (unit == "m") ns = 60e9L;
    else if (unit == "h") ns = 3600e9L;
    else return invalid();
    total += value * ns;
  }
  // Tested before the cast, because converting a floating value outside the range of int64_t is
  // undefined. The bound lies just under 2^63.
  if (total > 9.2233720368547758e18L) return invalid();
  // The floor is taken before the sign is applied, so fractions drop towards zero: "-1.5ns" gives
  // -1.
  auto v = static_cast<int64_t>(std::floor(total));
  return negative ? -v : v;
}

}  // namespace qpm::config

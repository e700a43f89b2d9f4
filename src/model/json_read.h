// Reading JSON objects into records (and writing them back) with the usual binding rules: a key
// matches exactly or else without regard to case, unknown keys are ignored, null leaves a field
// as it is, and the first value of the wrong kind is kept as the error (kInvalidInput), naming the
// field by its path within the whole value:
//   field "id": expected an integer, got a string
//   field "alertTargets[0].ip": expected a string, got the number 1
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace qpm::model {

class JsonReader {
 public:
  // `path` is where the object read lies within the whole value: "" for the value itself,
  // "data" or "alertTargets[0]" for a part of it.
  JsonReader(const nlohmann::json& in, std::string path) : in_(in), path_(std::move(path)) {}

  // The value under `key`, or nullptr when absent (or when the input is not an object).
  const nlohmann::json* Find(const char* key) const;
  // Records `field "<path>": expected <expected>, got <what value is>` unless an error is
  // already recorded.
  void Mismatch(const nlohmann::json& value, const char* key, const char* expected);

  void operator()(const char* key, int64_t& v);
  void operator()(const char* key, std::string& v);
  // What a null item of a list of integers reads as: refused like any other non-integer, or 0
  // (the ids of a state change have always read it so).
  enum class NullItem { kRefused, kZero };
  // A list of integers; an item of another kind is `field "hostIds[1]": expected an integer, …`.
  void operator()(const char* key, std::vector<int64_t>& v, NullItem null_item = NullItem::kRefused);

  // The path of a field of this object: "key", or "path.key" below the top.
  std::string FieldPath(const char* key) const;
  Status& Err() { return err_; }

 private:
  const nlohmann::json& in_;
  std::string path_;
  Status err_;
};

// Writes record fields in the order visited.
struct JsonWriter {
  nlohmann::ordered_json& out;
  void operator()(const char* key, int64_t v) { out[key] = v; }
  void operator()(const char* key, const std::string& v) { out[key] = v; }
  void operator()(const char* key, const std::vector<int64_t>& v) { out[key] = v; }
};

// The JSON object of a record's fields, in field order: `Visit(record, writer)` walks the record's
// field list; it is found beside `Writer` (a JsonWriter or one that extends it).
template <typename Writer, typename Record>
nlohmann::ordered_json WriteObject(const Record& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  Writer writer{{out}};
  Visit(record, writer);
  return out;
}

// Outside JSON nests at most this deep: reading and writing a value walk its levels, and a body of
// nested brackets would otherwise cost a level of the stack (and memory) per bracket.
inline constexpr size_t kMaxJsonDepth = 64;

// Fails with "JSON nested deeper than 64 levels" (kInvalidInput) when the text opens more arrays
// and objects at once; a linear scan that skips strings, done before any parse of outside text.
Status CheckJsonDepth(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The text of a JSON library error without its "[json.exception...]" prefix and without the
// "last read" excerpt, which may hold part of the input (a token, a password).
std::string JsonErrorText(const std::exception& e);

// What a value is, for error texts: "a string", "a boolean", "an array", "an object", "null",
// or "the number 1.5".
std::string DescribeJson(const nlohmann::json& j);

// The error for a whole value of the wrong kind: "expected an object, got an array" (kInvalidInput).
Status WrongKind(const nlohmann::json& value, const char* expected);

// Reads a whole value that must be an object (anything else, null included, is "expected an
// object, got …"), its fields named by `fields(reader)`; the reader's first error, if any.
template <typename Fields>
Status ReadObject(const nlohmann::json& in, Fields&& fields) {
  if (!in.is_object()) return WrongKind(in, "an object");
  JsonReader reader(in, "");
  fields(reader);
  return reader.Err();
}

}  // namespace qpm::model

// Reading JSON objects into records (and writing them back) with the usual binding rules: a key matches exactly or
// else without regard to case, unknown keys are ignored, null leaves a field as it is, and the
// first type mismatch is kept as "json: cannot unmarshal string into Go struct field X.key of
// type int64" (kInvalidInput).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace qpm::model {

class JsonReader {
 public:
  JsonReader(const nlohmann::json& in, std::string path) : in_(in), path_(std::move(path)) {}

  // The value under `key`, or nullptr when absent (or when the input is not an object).
  const nlohmann::json* Find(const char* key) const;
  void Mismatch(const nlohmann::json& value, const char* key, const char* type);

  void operator()(const char* key, int64_t& v);
  void operator()(const char* key, std::string& v);

  const std::string& Path() const { return path_; }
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
};

// The text of a JSON library error without its "[json.exception...]" prefix and without the
// "last read" excerpt, which may hold part of the input (a token, a password).
std::string JsonErrorText(const std::exception& e);

// "string", "number", "bool", "array" or "object".
const char* KindName(const nlohmann::json& j);

}  // namespace qpm::model

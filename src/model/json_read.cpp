#include "model/json_read.h"

#include "utils/text.h"

namespace qpm::model {

std::string JsonErrorText(const std::exception& e) {
  std::string what = e.what();
  if (what.rfind("[json.exception", 0) == 0) {
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
  }
  if (auto pos = what.find("; last read:"); pos != std::string::npos) what.resize(pos);
  return what;
}

const char* KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

const nlohmann::json* JsonReader::Find(const char* key) const {
  if (!in_.is_object()) return nullptr;
  if (auto it = in_.find(key); it != in_.end()) return &*it;
  for (auto it = in_.begin(); it != in_.end(); ++it) {
    if (utils::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

void JsonReader::Mismatch(const nlohmann::json& value, const char* key, const char* type) {
  if (!err_.ok()) return;
  std::string what = KindName(value);
  if (value.is_number()) what += " " + value.dump();
  err_ = InvalidInputError("json: cannot unmarshal " + what + " into Go struct field " + path_ + "." + key + " of type " + type);
}

void JsonReader::operator()(const char* key, int64_t& v) {
  const nlohmann::json* j = Find(key);
  if (!j || j->is_null()) return;
  if (j->is_number_integer() && !(j->is_number_unsigned() && j->get<uint64_t>() > INT64_MAX)) {
    v = j->get<int64_t>();
  } else {
    Mismatch(*j, key, "int64");
  }
}

void JsonReader::operator()(const char* key, std::string& v) {
  const nlohmann::json* j = Find(key);
  if (!j || j->is_null()) return;
  if (j->is_string()) {
    v = j->get<std::string>();
  } else {
    Mismatch(*j, key, "string");
  }
}

}  // namespace qpm::model

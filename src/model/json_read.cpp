/*
 * Binds JSON values to C++ fields and words the errors. Each reader call looks its key up with
 * Find, leaves the field alone when nothing usable is there, and otherwise assigns the value or
 * hands it to Mismatch. Since Mismatch stores an error instead of stopping the walk, a caller can
 * visit every field and look at Err once at the end. CheckJsonDepth works on the raw text instead,
 * so it can run before a parser does.
 */
#include "model/json_read.h"

#include <fmt/format.h>

#include "base/text.h"

namespace qpm::model {

Status CheckJsonDepth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Counted before the comparison, so exactly max_depth open levels pass: with a limit of 2,
      // "[[1]]" is accepted and "[[[" fails at its third bracket.
      if (++depth > max_depth) return InvalidInputError(fmt::format("JSON nested deeper than {} levels", max_depth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer at depth 0 is skipped, which keeps the unsigned count from wrapping. Bracket
      // kinds are not paired here; malformed text is left for the parser to refuse.
      --depth;
    }
  }
  return Status::Ok();
}

std::string JsonErrorText(const std::exception& e) {
  std::string what = e.what();
  if (what.rfind("[json.exception", 0) == 0) {
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
  }
  if (auto pos = what.find("; last read:"); pos != std::string::npos) what.resize(pos);
  return what;
}

std::string DescribeJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::null: return "null";
    default: return "the number " + j.dump();
  }
}

Status WrongKind(const nlohmann::json& value, const char* expected) {
  return InvalidInputError(std::string("expected ") + expected + ", got " + DescribeJson(value));
}

std::string JsonReader::FieldPath(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

const nlohmann::json* JsonReader::Find(const char* key) const {
  // The loop below calls it.key(), which the library allows on object iterators only.
  if (!in_.is_object()) return nullptr;
  if (auto it = in_.find(key); it != in_.end()) return &*it;
  // Reached only without an exact match, so "id" wins over "ID" when both are present.
  for (auto it = in_.begin(); it != in_.end(); ++it) {
    if (base::EqualsIgnoringCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

void JsonReader::Mismatch(const nlohmann::json& value, const char* key, const char* expected) {
  if (!err_.ok()) return;
  err_ = InvalidInputError("field \"" + FieldPath(key) + "\": " + WrongKind(value, expected).message());
}

void JsonReader::operator()(const char* key, int64_t& v) {
  const nlohmann::json* j = Find(key);
  if (!j || j->is_null()) return;
  // The library holds integers above INT64_MAX as unsigned, and get<int64_t> would turn them
  // negative, so 9223372036854775808 is a mismatch. So is 1.0, which parses as a float.
  if (j->is_number_integer() && !(j->is_number_unsigned() && j->get<uint64_t>() > INT64_MAX)) {
    v = j->get<int64_t>();
  } else {
    Mismatch(*j, key, "an integer");
  }
}

void JsonReader::operator()(const char* key, std::vector<int64_t>& v, NullItem null_item) {
  const nlohmann::json* j = Find(key);
  if (!j || j->is_null()) return;
  if (!j->is_array()) return Mismatch(*j, key, "an array");
  // Collected aside, so a bad item leaves v as it was instead of half filled.
  std::vector<int64_t> items;
  items.reserve(j->size());
  for (size_t i = 0; i < j->size(); ++i) {
    const nlohmann::json& item = (*j)[i];
    if (item.is_null() && null_item == NullItem::kZero) {
      items.push_back(0);
      continue;
    }
    if (!item.is_number_integer() || (item.is_number_unsigned() && item.get<uint64_t>() > INT64_MAX)) {
      const std::string at = std::string(key) + "[" + std::to_string(i) + "]";
      return Mismatch(item, at.c_str(), "an integer");
    }
    items.push_back(item.get<int64_t>());
  }
  v = std::move(items);
}

void JsonReader::operator()(const char* key, std::string& v) {
  const nlohmann::json* j = Find(key);
  if (!j || j->is_null()) return;
  if (j->is_string()) {
    v = j->get<std::string>();
  } else {
    Mismatch(*j, key, "a string");
  }
}

}  // namespace qpm::model

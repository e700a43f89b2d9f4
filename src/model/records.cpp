#include "model/records.h"

#include "model/json_read.h"
#include "model/json_text.h"
#include "model/record_fields.h"

#include <charconv>
#include <cstring>

namespace qpm::model {
namespace {

// Field lists of the records that are not stored, in the order of the JSON keys; the stored
// records' are in record_fields.h.
template <typename R, typename V>
  requires RecordOf<R, UserInfo>
void Visit(R& r, V& v) {
  v("userId", r.user_id);
  v("userName", r.user_name);
  v("departmentId", r.department_id);
  v("departmentName", r.department_name);
}

template <typename R, typename V>
  requires RecordOf<R, AlertTime>
void Visit(R& r, V& v) {
  v("start", r.start);
  v("end", r.end);
}

template <typename R, typename V>
  requires RecordOf<R, AlertCount>
void Visit(R& r, V& v) {
  v("name", r.name);
  v("value", r.count);
}

template <typename R, typename V>
  requires RecordOf<R, Indicators>
void Visit(R& r, V& v) {
  v("currentMonthSum", r.current_month);
  v("monitorSum", r.monitored);
  v("upSum", r.up);
  v("unProcess", r.unprocessed);
}

template <typename R, typename V>
  requires RecordOf<R, Distributions>
void Visit(R& r, V& v) {
  v("metric", r.metrics);
  v("level", r.levels);
}

template <typename R, typename V>
  requires RecordOf<R, AlertGroup>
void Visit(R& r, V& v) {
  v("name", r.name);
  v("data", r.points);
}

template <typename R, typename V>
  requires RecordOf<R, LatestAlerts>
void Visit(R& r, V& v) {
  v("alert", r.firing);
  v("confirm", r.waiting);
  v("complete", r.completed);
}

// Read only, never written.
template <typename R, typename V>
  requires RecordOf<R, StateChange>
void Visit(R& r, V& v) {
  v("ids", r.ids, JsonReader::NullItem::kZero);
  v("state", r.state);
}

struct Writer : JsonWriter {
  using JsonWriter::operator();
  // A list of records; an absent one (std::nullopt) is null.
  template <typename T>
  void operator()(const char* key, const std::vector<T>& v) {
    out[key] = ToJson(v);
  }
  template <typename T>
  void operator()(const char* key, const std::optional<std::vector<T>>& v) {
    out[key] = v ? ToJson(*v) : OrderedJson(nullptr);
  }
  // Chart points, each a [day, count] pair.
  void operator()(const char* key, const std::vector<std::pair<int64_t, int64_t>>& v) {
    OrderedJson points = OrderedJson::array();
    for (const auto& [day, count] : v) points.push_back({day, count});
    out[key] = std::move(points);
  }
};

template <typename R>
OrderedJson Write(const R& r) {
  return WriteObject<Writer>(r);
}

// Writes a record of numbers and strings as JSON text, keys in field order as Writer writes them.
struct TextWriter {
  std::string& out;
  bool first = true;

  void Key(const char* key) {
    out += first ? '{' : ',';
    first = false;
    out += '"';
    out += key;  // field names are plain ASCII
    out += "\":";
  }
  void operator()(const char* key, int64_t v) {
    Key(key);
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  }
  void operator()(const char* key, const std::string& v) {
    Key(key);
    AppendJsonString(out, v);
  }
};

// An upper bound of the text of a record whose strings need no escape, to size the reply once.
struct TextSize {
  size_t bytes = 2;
  void operator()(const char* key, int64_t) { bytes += std::strlen(key) + 24; }
  void operator()(const char* key, const std::string& v) { bytes += std::strlen(key) + v.size() + 6; }
};

template <typename R>
Status Read(const Json& in, R& out, const std::string& path);

struct Reader : JsonReader {
  using JsonReader::JsonReader;
  using JsonReader::operator();

  void operator()(const char* key, TargetList& v) {
    const Json* j = Find(key);
    if (!j) return;
    if (j->is_null()) {
      v.reset();
      return;
    }
    if (!j->is_array()) return Mismatch(*j, key, "an array");
    std::vector<RuleTarget> list(j->size());
    for (size_t i = 0; i < j->size(); ++i) {
      const Json& item = (*j)[i];
      if (item.is_null()) continue;
      std::string item_path = FieldPath(key) + "[" + std::to_string(i) + "]";
      Status e = Read(item, list[i], item_path);
      if (!e.ok() && Err().ok()) Err() = e;
      if (!item.is_object()) return;
    }
    v = std::move(list);
  }
};

// `path` is empty for the whole value; an element of a list names its place in the error.
template <typename R>
Status Read(const Json& in, R& out, const std::string& path) {
  if (in.is_null()) return Status::Ok();
  if (!in.is_object()) {
    Status wrong = WrongKind(in, "an object");
    if (path.empty()) return wrong;
    return InvalidInputError("field \"" + path + "\": " + wrong.message());
  }
  Reader r(in, path);
  Visit(out, r);
  return r.Err();
}

}  // namespace

OrderedJson ToJson(const RuleTarget& v) { return Write(v); }
OrderedJson ToJson(const Rule& v) { return Write(v); }
OrderedJson ToJson(const Alert& v) { return Write(v); }
OrderedJson ToJson(const MonitorHost& v) { return Write(v); }
OrderedJson ToJson(const UserInfo& v) { return Write(v); }
OrderedJson ToJson(const AlertTime& v) { return Write(v); }
OrderedJson ToJson(const AlertCount& v) { return Write(v); }
OrderedJson ToJson(const Indicators& v) { return Write(v); }
OrderedJson ToJson(const Distributions& v) { return Write(v); }
OrderedJson ToJson(const AlertGroup& v) { return Write(v); }
OrderedJson ToJson(const LatestAlerts& v) { return Write(v); }

std::string EncodeJsonList(const std::vector<Alert>& list) {
  TextSize size;
  for (const Alert& a : list) Visit(a, size);
  std::string out;
  out.reserve(size.bytes + list.size() + 2);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    TextWriter w{out};
    Visit(list[i], w);
    out += '}';
  }
  out += ']';
  return out;
}

Status FromJson(const Json& in, RuleTarget& out) { return Read(in, out, ""); }
Status FromJson(const Json& in, Rule& out) { return Read(in, out, ""); }
Status FromJson(const Json& in, Alert& out) { return Read(in, out, ""); }
Status FromJson(const Json& in, MonitorHost& out) { return Read(in, out, ""); }
Status FromJson(const Json& in, UserInfo& out) { return Read(in, out, ""); }
Status FromJson(const Json& in, AlertTime& out) { return Read(in, out, ""); }
Status FromJson(const Json& in, StateChange& out) { return Read(in, out, ""); }

Result<Json> ParseJson(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return InvalidInputError("empty JSON text");
  return ParseJsonText(text);
}

Result<Json> ParseJsonText(const std::string& text) {
  QPM_RETURN_IF_ERROR(CheckJsonDepth(text));
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Syntax errors and numbers out of range ("1e999") alike: the input is at fault.
    return InvalidInputError(JsonErrorText(e));
  }
}

}  // namespace qpm::model

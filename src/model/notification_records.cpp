// The field list of each notification record, once, and the JSON reader and writers they drive.
#include "model/notification_records.h"

#include <algorithm>

#include "model/json_read.h"
#include "model/record_fields.h"
#include "model/records.h"

namespace qpm::model {
namespace {

// Field lists, in the order of the JSON keys (the failed message's is in record_fields.h).

// The settings a caller writes; "sealed" is the service's own.
template <typename R, typename V>
  requires RecordOf<R, ChannelOptions>
void VisitSettings(R& r, V& v) {
  v("mailFrom", r.mail_from);
  v("mailTo", r.mail_to);
  v("mailUser", r.mail_user);
  v("firingTemplate", r.firing_template);
  v("resolvedTemplate", r.resolved_template);
  v("subjectTemplate", r.subject_template);
}

// The list behind the stored options text, in both directions: R is deduced const when WriteObject
// walks a record and non-const when a Reader fills one, so a field added here is both written and
// read back.
template <typename R, typename V>
  requires RecordOf<R, ChannelOptions>
void Visit(R& r, V& v) {
  VisitSettings(r, v);
  v("sealed", r.sealed);
}

// The order here is also the order of ChannelSecrets::Names(), which walks this list.
template <typename R, typename V>
  requires RecordOf<R, ChannelSecrets>
void Visit(R& r, V& v) {
  v("secret", r.secret);
  v("token", r.token);
  v("password", r.password);
}

// What a channel and a caller's input of it share: the channel, its address and its settings.
template <typename R, typename V>
  requires RecordOf<R, ChannelInput> || RecordOf<R, NotifyChannel>
void VisitChannel(R& r, V& v) {
  v("id", r.id);
  v("name", r.name);
  v("kind", r.kind);
  v("url", r.url);
  // The options are laid flat among the channel's own keys, not nested under one of their own.
  // VisitSettings leaves out "sealed", so a caller who sends that key has it ignored as unknown.
  VisitSettings(r.options, v);
}

template <typename R, typename V>
  requires RecordOf<R, ChannelInput>
void Visit(R& r, V& v) {
  VisitChannel(r, v);
  // These are optional texts, so Reader can keep an absent secret (no value) apart from an empty
  // one (a value of "").
  v("secret", r.secret);
  v("token", r.token);
  v("password", r.password);
}

// The listing's view: the settings, and which secrets are set.
template <typename V>
void Visit(const NotifyChannel& r, V& v) {
  VisitChannel(r, v);
  // Derived from the names in options.sealed alone. The sealed text in r.secrets is not visited,
  // nor is department_id, so neither reaches the listing.
  const bool has_secret = r.options.Seals("secret"), has_token = r.options.Seals("token"),
             has_password = r.options.Seals("password");
  v("hasSecret", has_secret);
  v("hasToken", has_token);
  v("hasPassword", has_password);
  v("userName", r.user_name);
  v("departmentName", r.department_name);
  v("createdAt", r.created_at);
}

// What a caller writes of a silence.
template <typename R, typename V>
  requires RecordOf<R, Silence>
void VisitInput(R& r, V& v) {
  // Only these keys are taken from a caller's body. An "id" or "userName" sent along is ignored,
  // and the record keeps what it held for them.
  v("startsAt", r.starts_at);
  v("endsAt", r.ends_at);
  v("ruleName", r.rule_name);
  v("host", r.host);
  v("severity", r.severity);
  v("comment", r.comment);
}

// The full view that ToJson writes; department_id is left out on purpose of the list, so it never
// appears in the reply.
template <typename R, typename V>
  requires RecordOf<R, Silence>
void Visit(R& r, V& v) {
  v("id", r.id);
  VisitInput(r, v);
  v("userName", r.user_name);
  v("departmentName", r.department_name);
  v("createdAt", r.created_at);
}

template <typename R, typename V>
  requires RecordOf<R, RuleChannels>
void Visit(R& r, V& v) {
  // A missing "ruleId" reads as no value, not as 0, so the caller has to check for it.
  v("ruleId", r.rule_id);
  // Read by JsonReader's integer list with its default null handling, so [1, null] is refused with
  // an error naming "channelIds[1]".
  v("channelIds", r.channel_ids);
}

template <typename R, typename V>
  requires RecordOf<R, IdBody>
void Visit(R& r, V& v) {
  v("id", r.id);
}

// Written only: the bodies sent.
template <typename V>
void Visit(const WebhookMessage& r, V& v) {
  v("idempotencyKey", r.idempotency_key);
  v("state", r.state);
  v("alertId", r.alert_id);
  v("alertName", r.alert_name);
  v("groupId", r.group_id);
  v("severity", r.severity);
  v("host", r.host);
  v("metric", r.metric);
  v("summary", r.summary);
  v("description", r.description);
  v("startsAt", r.starts_at);
  v("endsAt", r.ends_at);
  v("userName", r.user_name);
  v("departmentName", r.department_name);
  v("text", r.text);
}

template <typename V>
void Visit(const AlertmanagerAlert::Labels& r, V& v) {
  v("alertname", r.alert_name);
  v("severity", r.severity);
  v("instance", r.instance);
  v("group", r.group);
  v("metric", r.metric);
  v("userName", r.user_name);
  v("departmentName", r.department_name);
}

template <typename V>
void Visit(const AlertmanagerAlert::Annotations& r, V& v) {
  v("summary", r.summary);
  v("description", r.description);
  v("text", r.text);
}

template <typename V>
void Visit(const AlertmanagerAlert& r, V& v) {
  // Both go to Writer's overload for nested records and become objects of their own, while the two
  // times stay at the top level.
  v("labels", r.labels);
  v("annotations", r.annotations);
  v("startsAt", r.starts_at);
  v("endsAt", r.ends_at);
}

// Adds optional fields and lists of texts to JsonReader. The second using line is needed because
// the operators declared here would otherwise hide the inherited ones.
struct Reader : JsonReader {
  using JsonReader::JsonReader;
  using JsonReader::operator();

  void operator()(const char* key, std::optional<std::string>& v) {
    const nlohmann::json* j = Find(key);
    if (!j || j->is_null()) return;
    if (!j->is_string()) return Mismatch(*j, key, "a string");
    v = j->get<std::string>();
  }
  // Reads through the inherited integer overload, so its range check applies here too, then
  // assigns only when a non-null value was given and no error is recorded. An error from an
  // earlier field therefore also leaves v unset.
  void operator()(const char* key, std::optional<int64_t>& v) {
    int64_t read = 0;
    const bool given = Find(key) && !Find(key)->is_null();
    JsonReader::operator()(key, read);
    if (given && Err().ok()) v = read;
  }
  // A null list leaves v alone, but a null item is a mismatch like any other non-string. v is
  // replaced only after every item has passed.
  void operator()(const char* key, std::vector<std::string>& v) {
    const nlohmann::json* j = Find(key);
    if (!j || j->is_null()) return;
    if (!j->is_array()) return Mismatch(*j, key, "an array");
    std::vector<std::string> items;
    for (size_t i = 0; i < j->size(); ++i) {
      const nlohmann::json& item = (*j)[i];
      if (!item.is_string()) {
        const std::string at = std::string(key) + "[" + std::to_string(i) + "]";
        return Mismatch(item, at.c_str(), "a string");
      }
      items.push_back(item.get<std::string>());
    }
    v = std::move(items);
  }
};

struct Writer : JsonWriter {
  using JsonWriter::operator();
  // Without this overload a bool would convert to int64_t and be written as 1 or 0 instead of true
  // or false.
  void operator()(const char* key, bool v) { out[key] = v; }
  // An unset number keeps its key and is written as null.
  void operator()(const char* key, const std::optional<int64_t>& v) { out[key] = v ? OrderedJson(*v) : OrderedJson(); }
  void operator()(const char* key, const std::vector<std::string>& v) { out[key] = v; }
  void operator()(const char* key, const std::vector<int64_t>& v) { out[key] = v; }
  // A record within the record: its own object, in its field order.
  template <typename Record>
    requires std::same_as<Record, AlertmanagerAlert::Labels> || std::same_as<Record, AlertmanagerAlert::Annotations>
  void operator()(const char* key, const Record& v) {
    // Starts a fresh Writer on a new object, so the inner record's keys do not mix with the outer
    // ones.
    out[key] = WriteObject<Writer>(v);
  }
};

// Writes the texts that are set and nothing else.
struct SetTextWriter {
  // WriteObject builds its writer as Writer{{out}}; a single reference member accepts that form
  // just as a JsonWriter base does.
  OrderedJson& out;
  void operator()(const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  }
};

// The texts that are set, by name.
struct SetTextNames {
  std::vector<std::string>& names;
  void operator()(const char* key, const std::string& v) {
    if (!v.empty()) names.emplace_back(key);
  }
};

// A body: the whole value must be an object.
template <typename R, typename Visitor>
Status Read(const nlohmann::json& in, R& out, Visitor visit) {
  // The field walk is passed in because a silence is read with VisitInput and the other bodies
  // with Visit. Reading goes on after a mismatch, so out may be partly filled when the status is
  // an error.
  if (!in.is_object()) return WrongKind(in, "an object");
  Reader r(in, "");
  visit(out, r);
  return r.Err();
}


// A stored text, read as far as it reads.
template <typename R>
R DecodeStored(const std::string& text) {
  R out;
  Result<Json> parsed = ParseJsonText(text);
  if (parsed.ok() && parsed->is_object()) {
    // The reader's error is not consulted: a field of the wrong kind keeps its default and the
    // others still load. {"mailFrom":1,"mailUser":"u"} gives an empty mail_from and "u" as
    // mail_user.
    Reader r(*parsed, "");
    Visit(out, r);
  }
  return out;
}

}  // namespace

bool ChannelOptions::Seals(const std::string& name) const {
  return std::find(sealed.begin(), sealed.end(), name) != sealed.end();
}

std::vector<std::string> ChannelSecrets::Names() const {
  std::vector<std::string> names;
  // Reuses the field list with a visitor that collects keys instead of writing values: with token
  // and password set, the result is "token", "password".
  SetTextNames w{names};
  Visit(*this, w);
  return names;
}

Status FromJson(const nlohmann::json& in, ChannelInput& out) {
  return Read(in, out, [](ChannelInput& r, Reader& v) { Visit(r, v); });
}
Status FromJson(const nlohmann::json& in, Silence& out) {
  return Read(in, out, [](Silence& r, Reader& v) { VisitInput(r, v); });
}
Status FromJson(const nlohmann::json& in, RuleChannels& out) {
  return Read(in, out, [](RuleChannels& r, Reader& v) { Visit(r, v); });
}
Status FromJson(const nlohmann::json& in, IdBody& out) {
  return Read(in, out, [](IdBody& r, Reader& v) { Visit(r, v); });
}

OrderedJson ToJson(const NotifyChannel& v) { return WriteObject<Writer>(v); }
OrderedJson ToJson(const Silence& v) { return WriteObject<Writer>(v); }
OrderedJson ToJson(const FailedMessage& v) { return WriteObject<Writer>(v); }
OrderedJson ToJson(const RuleChannels& v) { return WriteObject<Writer>(v); }
OrderedJson ToJson(const WebhookMessage& v) { return WriteObject<Writer>(v); }
OrderedJson ToJson(const AlertmanagerAlert& v) { return WriteObject<Writer>(v); }

// Empty settings are written too, so the stored object holds every key of the list, unlike the
// secrets' text below.
std::string EncodeChannelOptions(const ChannelOptions& options) { return WriteObject<Writer>(options).dump(); }
ChannelOptions DecodeChannelOptions(const std::string& text) { return DecodeStored<ChannelOptions>(text); }

// With only the token "t" set this gives {"token":"t"}, and with nothing set {}. Decoding leaves
// the missing ones empty, so the round trip restores the same record.
std::string EncodeChannelSecrets(const ChannelSecrets& secrets) { return WriteObject<SetTextWriter>(secrets).dump(); }
ChannelSecrets DecodeChannelSecrets(const std::string& text) { return DecodeStored<ChannelSecrets>(text); }

}  // namespace qpm::model

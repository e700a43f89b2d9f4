// The texts of the notifications: templates filled with an alert's fields, cut to the size a
// receiver takes, and the generic webhook's body.
#include "service/notifications/message.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time_stamp.h"
#include "base/utf8.h"

namespace qpm::service {
namespace {

// Any state but kFiring reads as resolved. ShortTextTemplate and BodyTemplate split the states the
// same way, so wording and template agree.
const char* StateText(const std::string& state) { return state == kFiring ? "告警" : "恢复"; }

// What a byte of text takes in a JSON string as the bodies are written (UTF-8 kept as it is).
size_t JsonStringBytes(unsigned char c) {
  // These seven have two-character escapes: a newline counts 2, the control byte 0x01 counts 6,
  // and a three-byte Chinese character counts 3, one for each byte.
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 ? 6 : 1;  // \u00XX
}

// Ends a text that was cut, so that its reader sees that something is missing.
constexpr std::string_view kCutEnding = "…";

constexpr const char* kFiringText =
    "【{{stateText}}】{{alertName}}\n级别：{{severity}}\n主机：{{host}}\n摘要：{{summary}}\n详情：{{description}}\n"
    "开始时间：{{startsAt}}";
constexpr const char* kResolvedText =
    "【{{stateText}}】{{alertName}}\n级别：{{severity}}\n主机：{{host}}\n摘要：{{summary}}\n开始时间：{{startsAt}}\n"
    "结束时间：{{endsAt}}";
constexpr const char* kMailText =
    "{{stateText}}：{{alertName}}\n\n级别：{{severity}}\n主机：{{host}}\n指标：{{metric}}\n摘要：{{summary}}\n"
    "详情：{{description}}\n开始时间：{{startsAt}}\n结束时间：{{endsAt}}\n规则所属：{{departmentName}} / {{userName}}\n"
    "告警编号：{{alertId}}\n";
constexpr const char* kSubject = "[{{stateText}}] {{alertName}} {{host}} ({{severity}})";

// The keys are the names a template may use between braces, so renaming one breaks the built-in
// templates and any stored with a channel. The times stay in their stored form here; only the
// webhook and Alertmanager fields are converted.
std::vector<std::pair<std::string, std::string>> FieldsOf(const model::NotifiedAlert& o, const std::string& state) {
  return {{"alertId", std::to_string(o.alert_id)},
          {"alertName", o.alert_name},
          {"state", state},
          {"stateText", StateText(state)},
          {"severity", o.severity},
          {"host", o.host},
          {"summary", o.summary},
          {"description", o.description},
          {"metric", o.metric},
          {"startsAt", o.starts_at},
          {"endsAt", o.ends_at},
          {"userName", o.user_name},
          {"departmentName", o.department_name}};
}

}  // namespace

// Built from the alert and state alone, so sending the same message again repeats the key: alert
// 42 in state "firing" gives "42-firing".
std::string IdempotencyKey(const model::NotifiedAlert& alert, const std::string& state) {
  return std::to_string(alert.alert_id) + "-" + state;
}

// A time that does not parse goes out unchanged rather than failing the message.
std::string StoredTimeAsRfc3339(const std::string& stored) {
  Result<base::ZonedTime> at = base::ParseStoredTime(stored);
  return at.ok() ? at->Rfc3339() : stored;
}

// Fills the template in one pass from left to right. Inserted values are not scanned again, so a
// summary that itself contains "{{host}}" is shown as written. Names must match exactly, blanks
// included: with host "db1", "{{host}} {{ host }}" becomes "db1 {{ host }}".
std::string RenderTemplate(const std::string& text, const model::NotifiedAlert& alert, const std::string& state) {
  const auto fields = FieldsOf(alert, state);
  std::string out;
  out.reserve(text.size() + 256);
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find("{{", at);
    if (open == std::string::npos) break;
    const size_t close = text.find("}}", open + 2);
    // An opening without its closing braces ends the search; the rest of the text is copied as it
    // stands after the loop.
    if (close == std::string::npos) break;
    out.append(text, at, open - at);
    const std::string name = text.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    for (const auto& [key, v] : fields) {
      if (key == name) value = &v;
    }
    // An unknown name keeps its braces, so a typing error in a template shows in the message
    // instead of vanishing.
    if (value) out += *value;
    else out.append(text, open, close + 2 - open);
    at = close + 2;
  }
  out.append(text, at, std::string::npos);
  return out;
}

const char* ShortTextTemplate(const std::string& state) { return state == kFiring ? kFiringText : kResolvedText; }

const char* MailTextTemplate() { return kMailText; }

// Only an empty template falls back; one made of blanks counts as the channel's own.
std::string BodyTemplate(const model::ChannelOptions& options, const std::string& state, const char* fallback) {
  const std::string& own = state == kFiring ? options.firing_template : options.resolved_template;
  return own.empty() ? fallback : own;
}

std::string SubjectTemplate(const model::ChannelOptions& options) {
  return options.subject_template.empty() ? kSubject : options.subject_template;
}

// Counts whole characters by their JSON size and remembers the last point where the ending still
// fits. With a limit of 10, "abcdefghijkl" passes the limit at "k", having kept 7 bytes, and
// becomes "abcdefg…", the ending taking 3. A text of exactly 10 comes back whole.
std::string FitText(std::string text, size_t max_bytes) {
  if (max_bytes == 0) return text;
  size_t counted = 0;  // of the text up to `at`
  size_t keep = 0;     // the longest start that leaves room for the ending
  size_t at = 0;
  // Stops as soon as the limit is passed, so the tail of a very long text is not read.
  while (at < text.size() && counted <= max_bytes) {
    // A byte that starts no well-formed sequence counts as a character of its own.
    const size_t length = std::max<size_t>(base::DecodeUtf8(text, at).length, 1);
    for (size_t k = 0; k < length; ++k) counted += JsonStringBytes(static_cast<unsigned char>(text[at + k]));
    at += length;
    // Moves only at the end of a character, so the cut cannot split a UTF-8 sequence.
    if (counted + kCutEnding.size() <= max_bytes) keep = at;
  }
  if (counted <= max_bytes) return text;
  text.resize(keep);
  text += kCutEnding;
  return text;
}

model::WebhookMessage WebhookMessageOf(const model::NotifiedAlert& o, const std::string& state,
                                       const std::string& text) {
  // The same function makes the webhook's idempotency header, so header and body carry one key.
  return {.idempotency_key = IdempotencyKey(o, state),
          .state = state,
          .alert_id = o.alert_id,
          .alert_name = o.alert_name,
          .group_id = o.group_id,
          .severity = o.severity,
          .host = o.host,
          .metric = o.metric,
          .summary = o.summary,
          .description = o.description,
          .starts_at = StoredTimeAsRfc3339(o.starts_at),
          .ends_at = StoredTimeAsRfc3339(o.ends_at),
          .user_name = o.user_name,
          .department_name = o.department_name,
          .text = text};
}

}  // namespace qpm::service

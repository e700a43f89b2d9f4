#include "service/notifications/message.h"

#include <utility>
#include <vector>

#include "base/time_stamp.h"

namespace qpm::service {
namespace {

const char* StateText(const std::string& state) { return state == kFiring ? "告警" : "恢复"; }

constexpr const char* kFiringText =
    "【{{stateText}}】{{alertName}}\n级别：{{severity}}\n主机：{{host}}\n摘要：{{summary}}\n详情：{{description}}\n"
    "开始时间：{{startsAt}}";
constexpr const char* kResolvedText =
    "【{{stateText}}】{{alertName}}\n级别：{{severity}}\n主机：{{host}}\n摘要：{{summary}}\n开始时间：{{startsAt}}\n"
    "结束时间：{{endsAt}}";
// Mail has room for every field.
constexpr const char* kMailText =
    "{{stateText}}：{{alertName}}\n\n级别：{{severity}}\n主机：{{host}}\n指标：{{metric}}\n摘要：{{summary}}\n"
    "详情：{{description}}\n开始时间：{{startsAt}}\n结束时间：{{endsAt}}\n规则所属：{{departmentName}} / {{userName}}\n"
    "告警编号：{{alertId}}\n";
constexpr const char* kSubject = "[{{stateText}}] {{alertName}} {{host}} ({{severity}})";

std::vector<std::pair<std::string, std::string>> FieldsOf(const store::Occurrence& o, const std::string& state) {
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

std::string OptionText(const nlohmann::json& options, const char* key) {
  if (!options.is_object()) return "";
  auto found = options.find(key);
  return found != options.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::string IdempotencyKey(const store::Occurrence& occurrence, const std::string& state) {
  return std::to_string(occurrence.alert_id) + "-" + state;
}

std::string StoredTimeAsRfc3339(const std::string& stored) {
  Result<base::ZonedTime> at = base::ParseStoredTime(stored);
  return at.ok() ? at->Rfc3339() : stored;
}

std::string RenderTemplate(const std::string& text, const store::Occurrence& occurrence, const std::string& state) {
  const auto fields = FieldsOf(occurrence, state);
  std::string out;
  out.reserve(text.size() + 256);
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find("{{", at);
    if (open == std::string::npos) break;
    const size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
    out.append(text, at, open - at);
    const std::string name = text.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    for (const auto& [key, v] : fields) {
      if (key == name) value = &v;
    }
    if (value) out += *value;
    else out.append(text, open, close + 2 - open);
    at = close + 2;
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string BodyTemplate(const nlohmann::json& options, const std::string& kind, const std::string& state) {
  std::string own = OptionText(options, state == kFiring ? "firingTemplate" : "resolvedTemplate");
  if (!own.empty()) return own;
  if (kind == "email") return kMailText;
  return state == kFiring ? kFiringText : kResolvedText;
}

std::string SubjectTemplate(const nlohmann::json& options, const std::string&) {
  std::string own = OptionText(options, "subjectTemplate");
  return own.empty() ? kSubject : own;
}

nlohmann::ordered_json WebhookBody(const store::Occurrence& o, const std::string& state, const std::string& text) {
  return {{"idempotencyKey", IdempotencyKey(o, state)},
          {"state", state},
          {"alertId", o.alert_id},
          {"alertName", o.alert_name},
          {"groupId", o.group_id},
          {"severity", o.severity},
          {"host", o.host},
          {"metric", o.metric},
          {"summary", o.summary},
          {"description", o.description},
          {"startsAt", StoredTimeAsRfc3339(o.starts_at)},
          {"endsAt", StoredTimeAsRfc3339(o.ends_at)},
          {"userName", o.user_name},
          {"departmentName", o.department_name},
          {"text", text}};
}

}  // namespace qpm::service

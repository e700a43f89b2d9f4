// The field lists of the records the stores keep, each once: `Visit(record, visitor)` calls
// `visitor(key, field)` for every field in order, with the field's JSON key. The JSON readers and
// writers of records.cpp and notification_records.cpp walk them, and so does the stores' row
// reader, which reads one column a field in this order (store/rows.h); a column list that a store
// selects for one of these records lists its columns in this order too.
#pragma once

#include <concepts>
#include <type_traits>

#include "model/notification_records.h"
#include "model/records.h"

namespace qpm::model {

template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <typename R, typename V>
  requires RecordOf<R, RuleTarget>
void Visit(R& r, V& v) {
  v("id", r.id);
  v("ruleId", r.rule_id);
  v("ip", r.ip);
  v("hostId", r.host_id);
}

template <typename R, typename V>
  requires RecordOf<R, Rule>
void Visit(R& r, V& v) {
  v("id", r.id);
  v("alertName", r.alert_name);
  v("desc", r.custom_desc);
  v("metrics", r.monitor_metrics);
  v("threshold", r.alarm_threshold);
  v("duration", r.for_duration);
  v("severity", r.severity);
  v("alertLabel", r.alert_label);
  v("alertTargets", r.alert_targets);
  v("abnormalTargets", r.abnormal_targets);
  v("batches_str", r.batches);
  v("userId", r.user_id);
  v("userName", r.user_name);
  v("departmentId", r.department_id);
  v("departmentName", r.department_name);
}

template <typename R, typename V>
  requires RecordOf<R, Alert>
void Visit(R& r, V& v) {
  v("id", r.id);
  v("alertName", r.alert_name);
  v("groupId", r.group_id);
  v("ip", r.ip);
  v("userName", r.user_name);
  v("departmentName", r.department_name);
  v("level", r.alert_level);
  v("summary", r.summary);
  v("metric", r.metric);
  v("description", r.description);
  v("alertTime", r.alert_time);
  v("alertEndTime", r.alert_end_time);
  v("confirmTime", r.confirm_time);
  v("completeTime", r.complete_time);
  v("handleState", r.handle_state);
}

template <typename R, typename V>
  requires RecordOf<R, MonitorHost>
void Visit(R& r, V& v) {
  v("id", r.id);
  v("hostId", r.host_id);
  v("ip", r.ip);
  v("monitorVersion", r.monitor_version);
  v("registTime", r.monitor_regist_time);
}

template <typename R, typename V>
  requires RecordOf<R, FailedMessage>
void Visit(R& r, V& v) {
  v("id", r.id);
  v("alertId", r.alert_id);
  v("state", r.state);
  v("channelId", r.channel_id);
  v("channelName", r.channel_name);
  v("alertName", r.alert_name);
  v("host", r.host);
  v("attempts", r.attempts);
  v("lastError", r.last_error);
  v("queuedAt", r.queued_at);
  v("failedAt", r.failed_at);
}

// Never JSON itself: its keys are those the webhook body and the message templates give its fields.
template <typename R, typename V>
  requires RecordOf<R, NotifiedAlert>
void Visit(R& r, V& v) {
  v("alertId", r.alert_id);
  v("alertName", r.alert_name);
  v("groupId", r.group_id);
  v("host", r.host);
  v("severity", r.severity);
  v("summary", r.summary);
  v("description", r.description);
  v("metric", r.metric);
  v("startsAt", r.starts_at);
  v("endsAt", r.ends_at);
  v("userName", r.user_name);
  v("departmentName", r.department_name);
}

}  // namespace qpm::model

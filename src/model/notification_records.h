// The records of the alert notifications: the channels users send alerts through, silences, the
// messages that could not be delivered and the alert a message tells of, with the JSON bodies the
// /notify routes read and write and the bodies sent to webhooks and Alertmanager. Each record's fields are listed once (notification_records.cpp),
// and that list drives its reader and its writer. JSON keys are written in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace qpm::model {

// The settings of a channel that are not secret: the JSON object of its "options" column, decoded
// when the channel is stored and when it is loaded.
struct ChannelOptions {
  std::string mail_from;             // "mailFrom" (email)
  std::vector<std::string> mail_to;  // "mailTo" (email)
  std::string mail_user;             // "mailUser" (email)
  std::string firing_template;       // "firingTemplate": the kind's default when empty
  std::string resolved_template;     // "resolvedTemplate"
  std::string subject_template;      // "subjectTemplate" (email)
  std::vector<std::string> sealed;   // "sealed": which secrets are set ("secret", "token", "password")

  bool Seals(const std::string& name) const;
};

// The write-only values of a channel, kept sealed in the store as the JSON object of those set.
struct ChannelSecrets {
  std::string secret;    // "secret": signing secret (webhook, dingtalk, feishu)
  std::string token;     // "token": robot key or access token (wecom, dingtalk, feishu), bearer token (alertmanager)
  std::string password;  // "password": SMTP password (email)

  bool empty() const { return secret.empty() && token.empty() && password.empty(); }
  // The names of those set, in field order: what a channel's options list as "sealed".
  std::vector<std::string> Names() const;
};

// A user's notification receiver, as stored.
struct NotifyChannel {
  int64_t id = 0;
  std::string name;
  std::string kind;  // one of the channel kinds (service/notifications/channels)
  std::string url;   // where messages go (an smtp:// address for e-mail)
  ChannelOptions options;
  std::string secrets;  // the sealed JSON object of its secrets; empty when it has none
  std::string user_name;
  int64_t department_id = 0;
  std::string department_name;
  std::string created_at;  // RFC 3339
};

// A channel as a caller writes it. Absent secrets keep the stored ones on an update that keeps the
// address; a given one replaces it (the empty text removes it).
struct ChannelInput {
  int64_t id = 0;  // updates only
  std::string name, kind, url;
  ChannelOptions options;  // without "sealed", which only the service writes
  std::optional<std::string> secret, token, password;
};

struct Silence {
  int64_t id = 0;
  std::string starts_at, ends_at;  // RFC 3339; as input also "YYYY-MM-DD hh:mm:ss" in the service's zone
  std::string rule_name, host, severity;  // empty matches every value
  std::string comment;
  std::string user_name;
  int64_t department_id = 0;  // never written out
  std::string department_name;
  std::string created_at;
};

// A message that could not be delivered, with what it was about.
struct FailedMessage {
  int64_t id = 0;
  int64_t alert_id = 0;
  std::string state;  // firing or resolved
  int64_t channel_id = 0;
  std::string channel_name;
  std::string alert_name, host;
  int64_t attempts = 0;
  std::string last_error;
  std::string queued_at, failed_at;  // RFC 3339
};

// The alert a message tells of, as stored when the message is sent.
struct NotifiedAlert {
  int64_t alert_id = 0;
  std::string alert_name, group_id, host, severity, summary, description, metric;
  std::string starts_at, ends_at;  // the stored time texts; ends_at empty while firing
  std::string user_name, department_name;
};

// The generic webhook's JSON body: every field of the alert a message tells of, its state, the
// message's idempotency key and its text. Times are RFC 3339 with the service zone's offset;
// "endsAt" is empty while the alert fires.
struct WebhookMessage {
  std::string idempotency_key;  // "idempotencyKey": "<alert id>-<state>"
  std::string state;            // firing or resolved
  int64_t alert_id = 0;
  std::string alert_name;
  std::string group_id;
  std::string severity;
  std::string host;
  std::string metric;
  std::string summary;
  std::string description;
  std::string starts_at;
  std::string ends_at;
  std::string user_name;
  std::string department_name;
  std::string text;
};

// One alert as Alertmanager's v2 API takes it (its POST /api/v2/alerts takes a list of them).
struct AlertmanagerAlert {
  struct Labels {
    std::string alert_name;  // "alertname"
    std::string severity;
    std::string instance;  // the host's address
    std::string group;     // the alert's group id
    std::string metric;
    std::string user_name;
    std::string department_name;
  };
  struct Annotations {
    std::string summary;
    std::string description;
    std::string text;  // the message's text
  };
  Labels labels;
  Annotations annotations;
  std::string starts_at, ends_at;  // RFC 3339
};

// The channels a rule names: the body of POST /notify/rule/channels and the reply of its GET.
struct RuleChannels {
  std::optional<int64_t> rule_id;    // "ruleId", required in a body
  std::vector<int64_t> channel_ids;  // "channelIds"
};

// A body that names one record by its id (the channel's test send).
struct IdBody {
  std::optional<int64_t> id;  // "id", required
};

// The bodies read. The whole value must be an object; keys are matched as JsonReader matches them,
// absent or null leaves a field as it is, and a value of the wrong kind is the error
// (kInvalidInput), which the routes answer with "parameter error". The channel input reads "id",
// "name", "kind", "url", the options but "sealed", "secret", "token" and "password"; the silence
// input "startsAt", "endsAt", "ruleName", "host", "severity" and "comment".
Status FromJson(const nlohmann::json& in, ChannelInput& out);
Status FromJson(const nlohmann::json& in, Silence& out);
Status FromJson(const nlohmann::json& in, RuleChannels& out);
Status FromJson(const nlohmann::json& in, IdBody& out);

// The views written: a channel with its settings and which secrets are set (hasSecret, hasToken,
// hasPassword), never a secret; a silence without its department id; every field of a failed
// message.
nlohmann::ordered_json ToJson(const NotifyChannel& v);
nlohmann::ordered_json ToJson(const Silence& v);
nlohmann::ordered_json ToJson(const FailedMessage& v);
nlohmann::ordered_json ToJson(const RuleChannels& v);
// The bodies sent: the generic webhook's, and Alertmanager's alert (labels "alertname",
// "severity", "instance", "group", "metric", "userName", "departmentName"; annotations "summary",
// "description", "text"; "startsAt", "endsAt").
nlohmann::ordered_json ToJson(const WebhookMessage& v);
nlohmann::ordered_json ToJson(const AlertmanagerAlert& v);

// The stored options text: a JSON object in field order. Reading is lenient, as the column is
// written by this service only: a text that is not such an object reads as no options.
std::string EncodeChannelOptions(const ChannelOptions& options);
ChannelOptions DecodeChannelOptions(const std::string& text);
// The secrets' text before it is sealed and after it is opened: the JSON object of those set.
std::string EncodeChannelSecrets(const ChannelSecrets& secrets);
ChannelSecrets DecodeChannelSecrets(const std::string& text);

}  // namespace qpm::model

// What a notification says: the fields of an occurrence, the text templates of each channel kind
// and the JSON body of the generic webhook.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "store/notification_store.h"

namespace qpm::service {

inline constexpr const char* kFiring = "firing";
inline constexpr const char* kResolved = "resolved";

// "<alert id>-<state>": the same for every send of one message, so that a receiver can drop a
// repeat (the only one possible: a crash between a send and its record).
std::string IdempotencyKey(const store::Occurrence& occurrence, const std::string& state);

// A stored time text "YYYY-MM-DD hh:mm:ss" (the service's zone, Asia/Shanghai) as RFC 3339 with
// that zone's offset at the time; the empty text, or any text that is not a stored time, stays as
// it is.
std::string StoredTimeAsRfc3339(const std::string& stored);

// The text of a template with each "{{name}}" replaced by the occurrence's value: alertId,
// alertName, state, stateText (告警 or 恢复), severity, host, summary, description, metric,
// startsAt, endsAt, userName, departmentName. Unknown names are left as written.
std::string RenderTemplate(const std::string& text, const store::Occurrence& occurrence, const std::string& state);

// The template a channel uses: its own option ("firingTemplate", "resolvedTemplate" or
// "subjectTemplate") when set, else the default of its kind for the state.
std::string BodyTemplate(const nlohmann::json& options, const std::string& kind, const std::string& state);
std::string SubjectTemplate(const nlohmann::json& options, const std::string& state);

// The generic webhook's body: every field of the occurrence, its state, its idempotency key and
// the channel's text.
nlohmann::ordered_json WebhookBody(const store::Occurrence& occurrence, const std::string& state,
                                   const std::string& text);

}  // namespace qpm::service

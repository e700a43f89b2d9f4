// What a notification says: the fields of the alert it tells of, the default text templates, the
// cut of a text to the size its receiver takes, and the generic webhook's JSON body.
#pragma once

#include <cstddef>
#include <string>

#include "model/notification_records.h"

namespace qpm::service {

inline constexpr const char* kFiring = "firing";
inline constexpr const char* kResolved = "resolved";

// "<alert id>-<state>": the same for every send of one message, so that a receiver can drop a
// repeat (the only one possible: a crash between a send and its record).
std::string IdempotencyKey(const model::NotifiedAlert& alert, const std::string& state);

// A stored time text "YYYY-MM-DD hh:mm:ss" (the service's zone, Asia/Shanghai) as RFC 3339 with
// that zone's offset at the time; the empty text, or any text that is not a stored time, stays as
// it is.
std::string StoredTimeAsRfc3339(const std::string& stored);

// The text of a template with each "{{name}}" replaced by the alert's value: alertId,
// alertName, state, stateText (告警 or 恢复), severity, host, summary, description, metric,
// startsAt, endsAt, userName, departmentName. Unknown names are left as written.
std::string RenderTemplate(const std::string& text, const model::NotifiedAlert& alert, const std::string& state);

// The default texts: the short form of the chat robots and webhooks, for the state, and the long
// form of mail, which has room for every field.
const char* ShortTextTemplate(const std::string& state);
const char* MailTextTemplate();

// The template a channel uses: its own option ("firingTemplate" or "resolvedTemplate" for the
// state, "subjectTemplate") when set, else `fallback` or the default subject.
std::string BodyTemplate(const model::ChannelOptions& options, const std::string& state, const char* fallback);
std::string SubjectTemplate(const model::ChannelOptions& options);

// `text` as it is when its JSON string (as the bodies carry it: UTF-8 as it is, the quote, the
// backslash and the control characters escaped, without the quotes around it) takes at most
// `max_bytes` (at least 3); else its longest start that leaves room for the ending "…", cut
// between two characters, followed by "…". A `max_bytes` of 0 is no limit.
std::string FitText(std::string text, size_t max_bytes);

// The generic webhook's body: every field of the alert, its state, its idempotency key and
// the channel's text.
model::WebhookMessage WebhookMessageOf(const model::NotifiedAlert& alert, const std::string& state,
                                       const std::string& text);

}  // namespace qpm::service

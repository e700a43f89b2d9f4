// Alertmanager: one alert posted to its v2 alerts API, with the token, when set, as a bearer token.
#include <nlohmann/json.hpp>

#include "service/notifications/channels/channel_kind.h"
#include "service/notifications/channels/http_post.h"
#include "service/notifications/message.h"

namespace qpm::service {
namespace {

// Alertmanager resolves an alert that is not sent again by its resolve_timeout, and a message goes
// once: the "firing" alert is held active until a far end, and the "resolved" message ends it with
// its end time.
constexpr const char* kHeldUntil = "2099-12-31T23:59:59+08:00";

class Alertmanager final : public ChannelKind {
 public:
  std::string_view Name() const override { return "alertmanager"; }
  Status Send(const Delivery& d) const override {
    const model::NotifiedAlert& a = d.alert;
    const model::AlertmanagerAlert alert = {
        .labels = {.alert_name = a.alert_name,
                   .severity = a.severity,
                   .instance = a.host,
                   .group = a.group_id,
                   .metric = a.metric,
                   .user_name = a.user_name,
                   .department_name = a.department_name},
        .annotations = {.summary = a.summary, .description = a.description, .text = d.Text()},
        .starts_at = StoredTimeAsRfc3339(a.starts_at),
        .ends_at = d.state == kResolved && !a.ends_at.empty() ? StoredTimeAsRfc3339(a.ends_at) : kHeldUntil};
    std::string url = d.channel.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    HeaderList headers;
    if (!d.secrets.token.empty()) headers.emplace_back("Authorization", "Bearer " + d.secrets.token);
    const std::string body = nlohmann::ordered_json::array({model::ToJson(alert)}).dump();
    return PostMessage(d, url + "/api/v2/alerts", body, std::move(headers));
  }
};

}  // namespace

const ChannelKind& AlertmanagerChannel() {
  static const Alertmanager kind;
  return kind;
}

}  // namespace qpm::service

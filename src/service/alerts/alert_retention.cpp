/*
 * Removes ended alerts past a retention age from a background loop, and reads that age from its
 * configured text. The loop calls Run, which makes one DeleteExpired pass and logs its outcome, so
 * a failed pass is simply followed by the next one. The cutoff is taken once per pass, and the
 * loop's stop flag is looked at before each batch.
 */
#include "service/alerts/alert_retention.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/time_stamp.h"
#include "config/yaml_decode.h"
#include "logger/logger.h"

namespace qpm::service {

// loop_ is declared last in the class, so settings_ is already set when its interval is read here.
AlertRetention::AlertRetention(store::AlertStore alerts, RetentionSettings settings)
    : alerts_(std::move(alerts)),
      settings_(settings),
      loop_({settings_.interval, /*run_at_start=*/true}, [this] { Run(); }) {}

AlertRetention::~AlertRetention() { Stop(); }

Result<size_t> AlertRetention::DeleteExpired() {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  // End times are stored as text in the service's zone, which sorts as the times do.
  const std::string cutoff = base::ServiceZoneTime(now_ms - settings_.retention.count()).StoredText();
  size_t deleted = 0;
  while (!loop_.Stopping()) {
    QPM_ASSIGN_OR_RETURN(size_t batch, alerts_.DeleteEndedBefore(cutoff, settings_.batch));
    deleted += batch;
    // A short batch means nothing is left: 2300 expired alerts go as 1000, 1000 and 300.
    if (batch < settings_.batch) break;
    loop_.PauseFor(settings_.pause);
  }
  return deleted;
}

void AlertRetention::Start() {
  // With a retention of zero the cutoff would be the present moment, and every ended alert would
  // go.
  if (settings_.retention.count() <= 0) return;
  loop_.Start();
}

void AlertRetention::Run() {
  logger::RunCatching("alert retention failed", [this] {
    Result<size_t> deleted = DeleteExpired();
    if (!deleted.ok()) {
      logger::Error("deleting ended alerts older than the retention failed: {}", deleted.status());
    } else if (*deleted > 0) {
      logger::Info("deleted {} ended alerts older than the retention", *deleted);
    }
  });
}

void AlertRetention::Stop() { loop_.Stop(); }

Result<std::chrono::milliseconds> ParseRetention(const std::string& text) {
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.size() > 1 && text.back() == 'd') {
    Result<int64_t> days = base::ParseInt64(text.substr(0, text.size() - 1));
    // The upper bound of 36500 days keeps the conversion to milliseconds far from overflow; "0d"
    // is refused.
    if (days.ok() && *days > 0 && *days <= 100 * 365) return std::chrono::milliseconds(std::chrono::hours(24 * *days));
  } else if (Result<int64_t> ns = config::ParseDuration(text); ns.ok() && *ns >= 1'000'000) {
    return std::chrono::milliseconds(*ns / 1'000'000);
  }
  return InvalidInputError("not a retention: " + text);
}

}  // namespace qpm::service

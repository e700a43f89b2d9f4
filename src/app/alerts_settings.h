// The section alerts of config.yaml: the deletion of old ended alerts, and how long the alert
// list's debug line reuses its count of all the alerts a listing selects.
#pragma once

#include <chrono>

#include "service/alerts/alert_retention.h"
#include "service/alerts/alert_service.h"

namespace qpm::app {

struct AlertsSettings {
  service::RetentionSettings retention;
  // "0" counts at every request.
  std::chrono::milliseconds debug_count_reuse{service::kDefaultDebugCountReuse};

  template <typename V>
  void Visit(V& v) {
    retention.Visit(v);
    v.DurationOrOff("debug_count_reuse", debug_count_reuse);
  }
};

}  // namespace qpm::app

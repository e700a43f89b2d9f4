// The monitoring server's scrape targets: one group of every monitored host, then one group per
// rule carrying the labels its alert expressions select on (group, userName, departmentName).
#pragma once

#include <vector>

#include "base/status.h"
#include "model/platform.h"
#include "store/monitor_host_store.h"
#include "store/rule_store.h"

namespace qpm::service {

class ScrapeTargets {
 public:
  ScrapeTargets(store::MonitorHostStore hosts, store::RuleStore rules);

  // The groups in that order, each target "<address>:9100". Fails with the store's error.
  Result<std::vector<model::MonitorObject>> List() const;

 private:
  store::MonitorHostStore hosts_;
  store::RuleStore rules_;
};

}  // namespace qpm::service

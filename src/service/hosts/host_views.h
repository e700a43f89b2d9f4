// The monitored-host views: rows of monitor_host_lists merged with the hosts service's answer
// for the caller. The installed view with an empty search is the permission rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/platform.h"
#include "model/records.h"
#include "base/status.h"

namespace qpm::service {

template <typename T>
struct View {
  std::vector<T> items;
  int64_t total = 0;
};

// The views fail with the store's or the hosts service's error; a hosts-service reply whose code
// is not "0" fails with its message (kUnavailable).
Result<View<model::WebMonitorHost>> MonitorHostAll(const std::string& token, const std::string& search);
Result<View<model::Host>> NotInstalledMonitorHostList(const std::string& token, const std::string& search);
Result<View<model::WebMonitorHost>> PermittedMonitoredHosts(
    const std::string& token, const std::string& search, const std::vector<model::MonitorHost>& rows);
Result<View<model::Host>> PermittedHostsWithoutAgent(const std::string& token, const std::string& search,
                                                                 const std::vector<model::MonitorHost>& rows);

struct InstalledSplit {
  std::vector<int64_t> not_installed;
  std::vector<int64_t> installed;
};
// Keeps the input order and duplicates; an id whose check fails goes into neither list.
InstalledSplit IsInstalledInAllList(const std::vector<int64_t>& host_ids);

// The IPs of the caller's installed view with an empty search, in the view's order, with the
// view's logs and errors; it reads no pending operation state.
Result<std::vector<std::string>> PermittedAddresses(const std::string& token);

}  // namespace qpm::service

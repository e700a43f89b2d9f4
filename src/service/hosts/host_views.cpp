#include "service/hosts/host_views.h"

#include <algorithm>
#include <unordered_map>

#include "store/monitor_host_store.h"
#include "logger/logger.h"
#include "service/hosts/operation_states.h"
#include "clients/hosts_service.h"

namespace qpm::service {
namespace {

// The caller's hosts from the hosts service; a reply whose code is not "0" fails with its message.
Result<std::vector<model::Host>> CallerHosts(const std::string& token, const std::string& search) {
  QPM_ASSIGN_OR_RETURN(auto reply, GetHostLists(token, search));
  if (reply.Code != "0") return UnavailableError(reply.Message);
  return std::move(reply.Results);
}

// The rows of monitor_host_lists, read and logged as the installed view reads them.
Result<std::vector<model::MonitorHost>> InstalledRows(const std::string& search) {
  logger::Debug("MonitorHostAll called with search={}", search);
  auto rows = store::MonitorHostStore().ListAll();
  if (!rows.ok()) {
    logger::Error("dao.MonitorHostAll failed: {}", rows.status());
    return rows.status();
  }
  logger::Debug("dao.MonitorHostAll returned {} hosts", rows->size());
  return rows;
}

}  // namespace

Result<View<model::WebMonitorHost>> PermittedMonitoredHosts(
    const std::string& token, const std::string& search, const std::vector<model::MonitorHost>& rows) {
  QPM_ASSIGN_OR_RETURN(auto hosts, CallerHosts(token, search));
  View<model::WebMonitorHost> view;
  for (const auto& row : rows) {
    for (const auto& host : hosts) {
      if (row.HostId != host.HostId) continue;
      auto status = Get(host.HostId);  // a failed read shows no pending operation
      view.items.push_back(model::WebMonitorHost{row.ID, host.HostId, host.IP, host.DeptName,
                                                      host.OperatingSystem, host.OsVersion, host.Architecture,
                                                      row.MonitorVersion, status.ok() ? *status : "",
                                                      row.MonitorRegistTime, host.AgentStatus});
    }
  }
  WebMonitorHostListsByIP(view.items);
  view.total = static_cast<int64_t>(view.items.size());
  return view;
}

Result<View<model::WebMonitorHost>> MonitorHostAll(const std::string& token, const std::string& search) {
  QPM_ASSIGN_OR_RETURN(auto rows, InstalledRows(search));
  auto view = PermittedMonitoredHosts(token, search, rows);
  if (!view.ok()) {
    logger::Error("monitorInstalledWithPermissionsLists failed: {}", view.status());
    return view;
  }
  logger::Debug("monitorInstalledWithPermissionsLists returned {} hosts (total: {})", view->items.size(),
                view->total);
  return view;
}

Result<View<model::Host>> PermittedHostsWithoutAgent(const std::string& token, const std::string& search,
                                                                 const std::vector<model::MonitorHost>& rows) {
  QPM_ASSIGN_OR_RETURN(auto hosts, CallerHosts(token, search));
  View<model::Host> view;
  for (auto& host : hosts) {
    bool monitored = false;
    for (const auto& row : rows) monitored = monitored || row.HostId == host.HostId;
    if (!monitored) view.items.push_back(std::move(host));
  }
  HostByIP(view.items);
  view.total = static_cast<int64_t>(view.items.size());
  return view;
}

Result<View<model::Host>> NotInstalledMonitorHostList(const std::string& token, const std::string& search) {
  QPM_ASSIGN_OR_RETURN(auto rows, store::MonitorHostStore().ListAll());
  return PermittedHostsWithoutAgent(token, search, rows);
}

InstalledSplit IsInstalledInAllList(const std::vector<int64_t>& host_ids) {
  InstalledSplit split;
  store::MonitorHostStore hosts;
  for (int64_t id : host_ids) {
    auto exists = hosts.Exists(id);
    if (!exists.ok()) continue;
    (*exists ? split.installed : split.not_installed).push_back(id);
  }
  return split;
}

// The installed view with an empty search, reduced to its addresses: the rows are matched to the
// hosts through a table of host ids instead of comparing every pair, and the pending operation
// states, which an address does not need, are not read. Same logs, same addresses, same order.
Result<std::vector<std::string>> PermittedAddresses(const std::string& token) {
  QPM_ASSIGN_OR_RETURN(auto rows, InstalledRows(""));
  auto hosts = CallerHosts(token, "");
  if (!hosts.ok()) {
    logger::Error("monitorInstalledWithPermissionsLists failed: {}", hosts.status());
    return hosts.status();
  }
  std::unordered_multimap<int64_t, const model::Host*> by_id;
  by_id.reserve(hosts->size());
  for (const auto& host : *hosts) by_id.emplace(host.HostId, &host);
  std::vector<std::string> ips;
  for (const auto& row : rows) {
    auto [first, last] = by_id.equal_range(row.HostId);
    for (auto it = first; it != last; ++it) ips.push_back(it->second->IP);
  }
  std::sort(ips.begin(), ips.end(), [](const auto& x, const auto& y) { return CompareIP(x, y) < 0; });
  logger::Debug("monitorInstalledWithPermissionsLists returned {} hosts (total: {})", ips.size(), ips.size());
  return ips;
}

}  // namespace qpm::service

/*
 * Matches the stored monitored-host rows with the hosts that the hosts service returns for a
 * token, in memory and by HostId. MonitorHostAll and NotInstalledMonitorHostList read all rows
 * first and then pass them on, one for the hosts that have a row and the other for those that have
 * none. PermittedAddresses reduces the first view to its addresses. IsInstalledInAllList asks only
 * the table and takes no token.
 */
#include "service/host_views.h"

#include "dao/monitor_host_store.h"
#include "logger/logger.h"
#include "service/agent_ops.h"
#include "service/platform_client.h"

namespace qpm::service {
namespace {

// The caller's hosts from the hosts service; a reply whose code is not "0" fails with its message.
Result<std::vector<model::Host>> CallerHosts(const std::string& token, const std::string& search) {
  QPM_ASSIGN_OR_RETURN(auto reply, GetHostLists(token, search));
  if (reply.Code != "0") return UnavailableError(reply.Message);
  return std::move(reply.Results);
}

}  // namespace

// Keeps the pairs found on both sides: rows for hosts 1, 2 and 3 and a caller with hosts 2, 3 and
// 4 give a view of 2 and 3 with total 2. The row supplies its ID, the agent version and the
// registration time, the service nearly everything else.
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
  logger::Debug("MonitorHostAll called with search={}", search);
  // Read before the hosts service is asked, so a failing table costs no remote call.
  auto rows = dao::MonitorHostStore().ListAll();
  if (!rows.ok()) {
    logger::Error("dao.MonitorHostAll failed: {}", rows.status());
    return rows.status();
  }
  logger::Debug("dao.MonitorHostAll returned {} hosts", rows->size());
  auto view = PermittedMonitoredHosts(token, search, *rows);
  if (!view.ok()) {
    logger::Error("PermittedMonitoredHosts failed: {}", view.status());
    return view;
  }
  logger::Debug("PermittedMonitoredHosts returned {} hosts (total: {})", view->items.size(),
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
    // The host can be moved out because the list is local and this element is not read again.
    if (!monitored) view.items.push_back(std::move(host));
  }
  HostByIP(view.items);
  view.total = static_cast<int64_t>(view.items.size());
  return view;
}

Result<View<model::Host>> NotInstalledMonitorHostList(const std::string& token, const std::string& search) {
  QPM_ASSIGN_OR_RETURN(auto rows, dao::MonitorHostStore().ListAll());
  return PermittedHostsWithoutAgent(token, search, rows);
}

InstalledSplit IsInstalledInAllList(const std::vector<int64_t>& host_ids) {
  InstalledSplit split;
  dao::MonitorHostStore hosts;
  for (int64_t id : host_ids) {
    auto exists = hosts.Exists(id);
    // An id whose lookup fails goes into neither list, so the two together can be shorter than
    // host_ids.
    if (!exists.ok()) continue;
    (*exists ? split.installed : split.not_installed).push_back(id);
  }
  return split;
}

// Gives one address per item of the view, in its order and with duplicates kept. A caller without
// monitored hosts gets an empty list, not an error.
Result<std::vector<std::string>> PermittedAddresses(const std::string& token) {
  QPM_ASSIGN_OR_RETURN(auto view, MonitorHostAll(token, ""));
  std::vector<std::string> ips;
  for (const auto& h : view.items) ips.push_back(h.IP);
  return ips;
}

}  // namespace qpm::service

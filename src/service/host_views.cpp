#include "service/host_views.h"

#include "dao/monitor_host_dao.h"
#include "logger/logger.h"
#include "service/agent_ops.h"
#include "service/platform_client.h"

namespace qpm::service {
namespace {

// The caller's hosts from the hosts service; a reply whose code is not "0" fails with its message.
Result<std::vector<model::Host>> CallerHosts(const std::string& token, const std::string& search) {
  auto reply = GetHostLists(token, search);
  if (!reply.ok()) return Fail<std::vector<model::Host>>(*reply.err);
  if (reply.value.Code != "0") return Fail<std::vector<model::Host>>(Error(reply.value.Message));
  return Ok(std::move(reply.value.Results));
}

}  // namespace

Result<View<model::WebMonitorHostLists>> monitorInstalledWithPermissionsLists(
    const std::string& token, const std::string& search, const std::vector<model::MonitorHostLists>& rows) {
  auto hosts = CallerHosts(token, search);
  if (!hosts.ok()) return Fail<View<model::WebMonitorHostLists>>(*hosts.err);
  View<model::WebMonitorHostLists> view;
  for (const auto& row : rows) {
    for (const auto& host : hosts.value) {
      if (row.HostId != host.HostId) continue;
      auto status = Get(host.HostId);  // a failed read shows no pending operation
      view.items.push_back(model::WebMonitorHostLists{row.ID, host.HostId, host.IP, host.DeptName,
                                                      host.OperatingSystem, host.OsVersion, host.Architecture,
                                                      row.MonitorVersion, status.ok() ? status.value : "",
                                                      row.MonitorRegistTime, host.AgentStatus});
    }
  }
  WebMonitorHostListsByIP(view.items);
  view.total = static_cast<int64_t>(view.items.size());
  return Ok(std::move(view));
}

Result<View<model::WebMonitorHostLists>> MonitorHostAll(const std::string& token, const std::string& search) {
  logger::Debug("MonitorHostAll called with search=%s", search);
  auto rows = dao::MonitorHostAll();
  if (!rows.ok()) {
    logger::Error("dao.MonitorHostAll failed: %v", *rows.err);
    return Fail<View<model::WebMonitorHostLists>>(*rows.err);
  }
  logger::Debug("dao.MonitorHostAll returned %d hosts", rows.value.size());
  auto view = monitorInstalledWithPermissionsLists(token, search, rows.value);
  if (!view.ok()) {
    logger::Error("monitorInstalledWithPermissionsLists failed: %v", *view.err);
    return view;
  }
  logger::Debug("monitorInstalledWithPermissionsLists returned %d hosts (total: %d)", view.value.items.size(),
                view.value.total);
  return view;
}

Result<View<model::Host>> monitorNotInstalledWithPermissionsLists(const std::string& token, const std::string& search,
                                                                 const std::vector<model::MonitorHostLists>& rows) {
  auto hosts = CallerHosts(token, search);
  if (!hosts.ok()) return Fail<View<model::Host>>(*hosts.err);
  View<model::Host> view;
  for (auto& host : hosts.value) {
    bool monitored = false;
    for (const auto& row : rows) monitored = monitored || row.HostId == host.HostId;
    if (!monitored) view.items.push_back(std::move(host));
  }
  HostByIP(view.items);
  view.total = static_cast<int64_t>(view.items.size());
  return Ok(std::move(view));
}

Result<View<model::Host>> NotInstalledMonitorHostList(const std::string& token, const std::string& search) {
  auto rows = dao::MonitorHostAll();
  if (!rows.ok()) return Fail<View<model::Host>>(*rows.err);
  return monitorNotInstalledWithPermissionsLists(token, search, rows.value);
}

InstalledSplit IsInstalledInAllList(const std::vector<int64_t>& host_ids) {
  InstalledSplit split;
  for (int64_t id : host_ids) {
    auto exists = dao::IsExistHostId(id);
    if (!exists.ok()) continue;
    (exists.value ? split.installed : split.not_installed).push_back(id);
  }
  return split;
}

Result<std::vector<std::string>> getIpsWithPermissions(const std::string& token) {
  auto view = MonitorHostAll(token, "");
  if (!view.ok()) return Fail<std::vector<std::string>>(*view.err);
  std::vector<std::string> ips;
  for (const auto& h : view.value.items) ips.push_back(h.IP);
  return Ok(std::move(ips));
}

}  // namespace qpm::service

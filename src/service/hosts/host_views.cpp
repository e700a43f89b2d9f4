/*
 * Answers which hosts a caller may see by joining the registered rows of the store, on host id,
 * with the list the hosts service returns for the caller's token. Host lists come through
 * CallerHosts, which turns a refusal into an error, while the batch calls hand a refusal back as
 * data. The two list views are joined and sorted in full before a page is cut from them. The one
 * state kept between calls is the last read of registered host ids, guarded by a mutex and
 * compared with the table's version before it is reused.
 */
#include "service/hosts/host_views.h"

#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "base/ip_order.h"
#include "logger/logger.h"

namespace qpm::service {

HostViews::HostViews(std::shared_ptr<const clients::HostsService> hosts_service, store::MonitorHostStore rows,
                     OperationStates states)
    : hosts_service_(std::move(hosts_service)), rows_(std::move(rows)), states_(std::move(states)) {}

Result<std::shared_ptr<const std::vector<model::Host>>> HostViews::CallerHosts(const std::string& token,
                                                                               const std::string& search) const {
  QPM_ASSIGN_OR_RETURN(auto reply, hosts_service_->HostLists(token, search));
  // The call itself can succeed and still carry a refusal, so the code is checked before the
  // results are used; otherwise a refused caller would look like one without hosts.
  if (reply->code != "0") return UnavailableError(reply->message);
  // The returned pointer shares ownership of the whole reply but points at its results, so the
  // list is not copied and stays alive as long as a caller holds it.
  return std::shared_ptr<const std::vector<model::Host>>(reply, &reply->results);
}

Result<std::unordered_map<int64_t, model::Host>> HostViews::CallerHostsById(const std::string& token) const {
  QPM_ASSIGN_OR_RETURN(auto hosts, CallerHosts(token, ""));
  std::unordered_map<int64_t, model::Host> by_id;
  by_id.reserve(hosts->size());
  // emplace keeps the first entry, so if the service lists a host id twice the later one is
  // ignored.
  for (const auto& host : *hosts) by_id.emplace(host.host_id, host);
  return by_id;
}

// A failed host lookup comes back as an error, not as false, so callers can tell "not allowed"
// from "could not check".
Result<bool> HostViews::MaySee(const std::string& token, const std::string& address) const {
  QPM_ASSIGN_OR_RETURN(auto hosts, CallerHosts(token, ""));
  boost::system::error_code parse_error;
  const auto wanted = boost::asio::ip::make_address(address, parse_error);
  const bool wanted_is_ip = !parse_error;
  for (const auto& host : *hosts) {
    // The plain text comparison comes first, so an address that does not parse as an IP can still
    // match a host stored with the same text.
    if (host.ip == address) return true;
    if (!wanted_is_ip) continue;
    boost::system::error_code ec;
    // Each host gets its own error code: one unparsable host address is passed over and the search
    // goes on. For example "2001:db8::1" matches a host stored as "2001:db8:0::1", though the
    // texts differ.
    if (const auto ip = boost::asio::ip::make_address(host.ip, ec); !ec && ip == wanted) return true;
  }
  return false;
}

namespace {

// A read of the rows of monitor_host_lists (whole, or a column of them), with its log lines.
template <typename Read>
auto ReadRegistered(const std::string& search, const Read& read) -> decltype(read()) {
  logger::Debug("MonitorHostAll called with search={}", search);
  return logger::LogRead(read(), "dao.MonitorHostAll failed: {}", "dao.MonitorHostAll returned {} hosts");
}

}  // namespace

// The rows of monitor_host_lists, read and logged as the installed view reads them.
Result<std::vector<model::MonitorHost>> HostViews::InstalledRows(const std::string& search) const {
  // The search text only reaches the log here; all rows are read, and the narrowing comes from the
  // hosts service's answer that they are joined with.
  return ReadRegistered(search, [this] { return rows_.ListAll(); });
}

Result<std::vector<model::WebMonitorHost>> HostViews::AllMonitored(const std::string& token,
                                                                   const std::string& search) const {
  QPM_ASSIGN_OR_RETURN(auto rows, InstalledRows(search));
  // The result is kept rather than unwrapped by the macro, so that the failure can be logged
  // before it is returned.
  auto hosts = CallerHosts(token, search);
  if (!hosts.ok()) {
    logger::Error("monitorInstalledWithPermissionsLists failed: {}", hosts.status());
    return hosts.status();
  }
  std::vector<model::WebMonitorHost> view;
  // The join is what enforces permission: a registered row whose host is missing from the caller's
  // list adds nothing to the view.
  for (const auto& row : rows) {
    for (const auto& host : **hosts) {
      if (row.host_id != host.host_id) continue;
      auto status = states_.StatusOf(host.host_id);  // a failed read shows no pending operation
      view.push_back(model::WebMonitorHost{row.id, host.host_id, host.ip, host.dept_name, host.operating_system,
                                           host.os_version, host.architecture, row.monitor_version,
                                           status.ok() ? *status : "", row.monitor_regist_time, host.agent_status});
    }
  }
  base::SortByIp(view);
  logger::Debug("monitorInstalledWithPermissionsLists returned {} hosts (total: {})", view.size(), view.size());
  return view;
}

Result<std::vector<model::Host>> HostViews::AllWithoutAgent(const std::string& token, const std::string& search) const {
  QPM_ASSIGN_OR_RETURN(auto rows, rows_.ListAll());
  QPM_ASSIGN_OR_RETURN(auto hosts, CallerHosts(token, search));
  std::vector<model::Host> view;
  for (const auto& host : *hosts) {
    bool monitored = false;
    // A host counts as monitored as soon as one row carries its id; with rows for 4 and 6, hosts
    // 4, 5 and 6 leave only 5 in the view.
    for (const auto& row : rows) monitored = monitored || row.host_id == host.host_id;
    if (!monitored) view.push_back(host);
  }
  base::SortByIp(view);
  return view;
}

Result<base::Page<model::WebMonitorHost>> HostViews::Monitored(const std::string& token, const std::string& search,
                                                               base::PageRequest page, bool whole) const {
  QPM_ASSIGN_OR_RETURN(auto all, AllMonitored(token, search));
  // Paging comes after the join and the sort, so the page is cut from the caller's own hosts and
  // not from the whole table.
  return base::PageOf(std::move(all), page, whole);
}

Result<base::Page<model::Host>> HostViews::WithoutAgent(const std::string& token, const std::string& search,
                                                        base::PageRequest page, bool whole) const {
  QPM_ASSIGN_OR_RETURN(auto all, AllWithoutAgent(token, search));
  return base::PageOf(std::move(all), page, whole);
}

Result<BatchReply<model::Batch>> HostViews::Batches(const std::string& token) const {
  QPM_ASSIGN_OR_RETURN(auto reply, hosts_service_->Batches(token));
  // Unlike in CallerHosts, a code other than "0" is no error here: accepted turns false and the
  // results and message still travel to the caller.
  return BatchReply<model::Batch>{reply.code == "0", std::move(reply.results), std::move(reply.message)};
}

Result<BatchReply<model::BatchList>> HostViews::BatchHosts(const std::string& token, const std::string& batch_id) const {
  QPM_ASSIGN_OR_RETURN(auto reply, hosts_service_->BatchHosts(token, batch_id));
  return BatchReply<model::BatchList>{reply.code == "0", std::move(reply.results), std::move(reply.message)};
}

InstalledSplit HostViews::SplitInstalled(const std::vector<int64_t>& host_ids) const {
  InstalledSplit split;
  for (int64_t id : host_ids) {
    auto exists = rows_.Exists(id);
    if (!exists.ok()) continue;
    (*exists ? split.installed : split.not_installed).push_back(id);
  }
  return split;
}

// The installed view with an empty search, reduced to its addresses: the rows are matched to the
// hosts through a table of host ids instead of comparing every pair, and the pending operation
// states, which an address does not need, are not read. Same logs, same addresses, same order.
Result<std::shared_ptr<const store::RegisteredHostIds>> HostViews::RegisteredHostIds() const {
  // The lock covers only the copy of the pointer, so no request waits on it while another reads
  // the database. Requests that find the version moved at the same moment may each read the ids,
  // and the last to finish stores its result.
  std::shared_ptr<const store::RegisteredHostIds> last;
  {
    std::lock_guard<std::mutex> lock(registered_mu_);
    last = registered_;
  }
  // Without a version in the last read there is nothing to compare, and a failed version read
  // proves nothing either; both lead to a full read instead of an answer that may be stale.
  if (last && last->at.version) {
    Result<store::HostTableVersion> now = rows_.ReadVersion();
    if (now.ok() && *now == last->at) return last;
  }
  QPM_ASSIGN_OR_RETURN(store::RegisteredHostIds read, ReadRegistered("", [this] { return rows_.ListHostIds(); }));
  auto fresh = std::make_shared<const store::RegisteredHostIds>(std::move(read));
  std::lock_guard<std::mutex> lock(registered_mu_);
  registered_ = fresh;
  return fresh;
}

Result<std::vector<std::string>> HostViews::PermittedAddresses(const std::string& token) const {
  // Only the host ids of the registered rows: whole rows of a large fleet cost more than the
  // read they serve.
  QPM_ASSIGN_OR_RETURN(auto registered, RegisteredHostIds());
  auto hosts = CallerHosts(token, "");
  if (!hosts.ok()) {
    logger::Error("monitorInstalledWithPermissionsLists failed: {}", hosts.status());
    return hosts.status();
  }
  // The map points into the list owned by hosts, which must therefore outlive it. A multimap keeps
  // repeated host ids, as the pairwise join in AllMonitored does.
  std::unordered_multimap<int64_t, const model::Host*> by_id;
  by_id.reserve((*hosts)->size());
  for (const auto& host : **hosts) by_id.emplace(host.host_id, &host);
  std::vector<std::string> ips;
  for (int64_t host_id : registered->host_ids) {
    auto [first, last] = by_id.equal_range(host_id);
    for (auto it = first; it != last; ++it) ips.push_back(it->second->ip);
  }
  base::SortIps(ips);
  logger::Debug("monitorInstalledWithPermissionsLists returned {} hosts (total: {})", ips.size(), ips.size());
  return ips;
}

}  // namespace qpm::service

// The host views: the rows of monitor_host_lists merged with the hosts service's answer for the
// caller. The installed view with an empty search is the permission rule every other feature
// follows (PermittedAddresses). Lists are ordered by address and paged here.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/page.h"
#include "base/status.h"
#include "clients/hosts_service.h"
#include "model/platform.h"
#include "model/records.h"
#include "service/hosts/operation_states.h"
#include "store/monitor_host_store.h"

namespace qpm::service {

struct InstalledSplit {
  std::vector<int64_t> not_installed;
  std::vector<int64_t> installed;
};

// The batches of the hosts service as it answered them: a reply whose code is not "0" carries
// its results and message to the caller as a refusal.
template <typename T>
struct BatchReply {
  bool accepted = false;
  std::vector<T> results;
  std::string message;  // the hosts service's, when not accepted
};

// The permission rule every other feature follows: what the caller's token may see. The host
// views below are its one implementation; rules, alerts and the dashboard ask only this.
class HostPermissions {
 public:
  virtual ~HostPermissions() = default;
  // The IPs of the caller's installed view with an empty search, in the view's order, with the
  // view's logs and errors; it reads no pending operation state.
  virtual Result<std::vector<std::string>> PermittedAddresses(const std::string& token) const = 0;
  // Every host the caller's token may see (with or without the agent), by host id.
  virtual Result<std::unordered_map<int64_t, model::Host>> CallerHostsById(const std::string& token) const = 0;
};

class HostViews : public HostPermissions {
 public:
  HostViews(std::shared_ptr<const clients::HostsService> hosts_service, store::MonitorHostStore rows,
            OperationStates states);

  // The views fail with the store's or the hosts service's error; a hosts-service reply whose
  // code is not "0" fails with its message (kUnavailable). `whole` gives every item with the page
  // values as read; otherwise the page is normalised and sliced ("页码超出", "读取错误":
  // kOutOfRange).
  Result<base::Page<model::WebMonitorHost>> Monitored(const std::string& token, const std::string& search,
                                                      base::PageRequest page, bool whole) const;
  Result<base::Page<model::Host>> WithoutAgent(const std::string& token, const std::string& search,
                                               base::PageRequest page, bool whole) const;
  Result<BatchReply<model::Batch>> Batches(const std::string& token) const;
  Result<BatchReply<model::BatchList>> BatchHosts(const std::string& token, const std::string& batch_id) const;

  Result<std::vector<std::string>> PermittedAddresses(const std::string& token) const override;
  Result<std::unordered_map<int64_t, model::Host>> CallerHostsById(const std::string& token) const override;
  // Whether `address` is the address of one of the caller's hosts (with or without the agent),
  // compared as an IP address when both read as one (so "::1" and "0:0::1" are one host).
  Result<bool> MaySee(const std::string& token, const std::string& address) const;
  // Keeps the input order and duplicates; an id whose check fails goes into neither list.
  InstalledSplit SplitInstalled(const std::vector<int64_t>& host_ids) const;

  // The whole installed view, every host the caller may see with its operation state.
  Result<std::vector<model::WebMonitorHost>> AllMonitored(const std::string& token, const std::string& search) const;
  // The caller's hosts without an agent.
  Result<std::vector<model::Host>> AllWithoutAgent(const std::string& token, const std::string& search) const;

 private:
  // The hosts service's answer for the caller, shared with the other requests that reuse it.
  Result<std::shared_ptr<const std::vector<model::Host>>> CallerHosts(const std::string& token,
                                                                      const std::string& search) const;
  Result<std::vector<model::MonitorHost>> InstalledRows(const std::string& search) const;
  // The host ids of the registered rows, read again only when their table's version moved: every
  // alert and dashboard request asks for them, and a large fleet's rows cost more than the
  // request's own reads.
  Result<std::shared_ptr<const store::RegisteredHostIds>> RegisteredHostIds() const;

  std::shared_ptr<const clients::HostsService> hosts_service_;
  store::MonitorHostStore rows_;
  OperationStates states_;
  mutable std::mutex registered_mu_;
  mutable std::shared_ptr<const store::RegisteredHostIds> registered_;  // the last read
};

}  // namespace qpm::service

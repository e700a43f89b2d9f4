// The client of the platform's hosts service, reached through one healthy instance of the
// gateway "quor-gateway" that the registry names: the caller's host list, the batches, script
// runs on hosts and their log entries. Every call carries the caller's token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/short_lived_cache.h"
#include "base/status.h"
#include "base/work_budget.h"
#include "metrics/metric_types.h"
#include "model/platform.h"
#include "nacos/naming.h"

namespace qpm::clients {

inline constexpr const char* kGatewayService = "quor-gateway";

struct HostsServiceSettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // of one call
  // Bounds the calls at once (every route that shows hosts makes one): a stalled hosts service
  // holds no more threads than this. None: unbounded.
  std::shared_ptr<base::WorkBudget> budget;
  // A caller's host list is reused for this long: every route that shows hosts or alerts asks
  // for it, and one answer serves the requests of that caller meanwhile. Zero asks every time.
  std::chrono::milliseconds list_reuse{std::chrono::seconds(2)};
  size_t list_reuse_entries = 1024;  // callers and searches kept at once
  // The size of `budget`, which app/ makes: calls running at once, and waiting for a place.
  size_t budget_running = 16;
  size_t budget_waiting = 16;

  // The section hosts_service of config.yaml.
  template <typename V>
  void Visit(V& v) {
    v.Duration("timeout", timeout);
    v.Budget("budget", budget_running, budget_waiting);
    v.DurationOrOff("list_reuse", list_reuse);  // "0" asks every time
  }
};

// The calls made since the start, for the metrics page: answered (whatever the reply said), or
// failed before an answer (no gateway, the budget full, the transport).
struct HostsServiceStats {
  metrics::Counter answered;
  metrics::Counter failed;
};

class HostsService {
 public:
  HostsService(std::shared_ptr<nacos::Naming> naming, HostsServiceSettings settings);

  // Errors are kUnavailable: no healthy gateway ("healthy instance list is empty!"), a transport
  // failure, or a reply that does not decode (the decoder's text, for example "empty JSON text"
  // or `field "code": expected a string, got the number 0`).
  // The answer may be up to list_reuse old, and is shared by the callers meanwhile; a failed call
  // is not reused.
  Result<std::shared_ptr<const model::HostListsResponse>> HostLists(const std::string& token,
                                                                    const std::string& search) const;
  Result<model::BatchesResponse> Batches(const std::string& token) const;
  Result<model::BatchListsResponse> BatchHosts(const std::string& token, const std::string& batch_id) const;
  // Any reply counts as success; only a failure to reach the hosts service is an error. The
  // request's token goes into the header and the body.
  Status RunScripts(const model::MonitorOptRequest& request) const;
  // Success only when the reply's "code" is "0"; otherwise the reply's "message" is the error. A
  // reply whose "data" is not an object does not decode (`field "data": expected an object, got a
  // string`).
  Status UpdateScriptLog(const std::string& token, const model::UpdateSubLog& entry) const;

  const HostsServiceStats& Stats() const { return stats_; }

 private:
  // Call, counted.
  Result<std::string> Call(const std::string& method, const std::string& path_and_query,
                           std::vector<std::pair<std::string, std::string>> headers, std::string body = "") const;
  Result<std::string> Send(const std::string& method, const std::string& path_and_query,
                           std::vector<std::pair<std::string, std::string>> headers, std::string body) const;

  std::shared_ptr<nacos::Naming> naming_;
  HostsServiceSettings settings_;
  std::unique_ptr<base::ShortLivedCache<model::HostListsResponse>> host_lists_;
  mutable HostsServiceStats stats_;
};

// The filter expression of a host search: any of ip, agentStatus, osInfo and architecture
// matching the text; a double quote or backslash in the text is escaped.
std::string SearchExpression(const std::string& search);

}  // namespace qpm::clients

// The kinds of work that wait on a neighbour, each under a budget of its own (base::WorkBudget),
// and the routes that do each: a neighbour that stalls one kind fills that budget only, and its
// further requests are refused at once with HTTP 503 and the failure envelope
// ({"code":503,"data":null,"msg":"metric queries: 32 running and 32 waiting, try again later"}).
#pragma once

#include <memory>

#include "base/work_budget.h"
#include "http/context.h"

namespace qpm::api {

struct WorkBudgets {
  // /monitor/query and /monitor/query_range, waiting on the monitoring server.
  std::shared_ptr<base::WorkBudget> metric_queries;
  // Rule additions, changes, deletions and regenerations: promtool, restarts, peers.
  std::shared_ptr<base::WorkBudget> rule_changes;
  // Agent installs, upgrades and removals, departed hosts and script results: the hosts service.
  std::shared_ptr<base::WorkBudget> agent_operations;
  // Held by the hosts-service client around each call, whatever the route (no route of its own):
  // listed here so that the server has threads for it too.
  std::shared_ptr<base::WorkBudget> hosts_service_calls;
  // A notification channel's test send, waiting on the receiver.
  std::shared_ptr<base::WorkBudget> notification_tests;
};

// The middleware that holds a place of the route's budget while the request runs.
http::Handler HoldWorkBudget(WorkBudgets budgets);

}  // namespace qpm::api

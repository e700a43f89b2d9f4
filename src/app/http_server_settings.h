// The section http_server of config.yaml, beyond the port and the listen address (which
// config::HttpServerPort holds): the server's limits, the budgets of the kinds of work that wait
// on a neighbour, and who may send the calls no user makes.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/limits.h"
#include "service/access/trusted_senders.h"

namespace qpm::app {

struct HttpServerSettings {
  size_t worker_threads = 16;  // requests handled at once, before the budgets' own threads
  size_t max_ids = base::kDefaultMaxIds;  // ids one request may name
  // How long a request may take to arrive whole, and a connection may sit idle.
  std::chrono::seconds read_timeout{30};
  // How long GET /readyz waits for PostgreSQL, Redis and the monitoring server.
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(2)};
  // A browser holds a handful of connections per site and a terminal one more each; 256 leaves
  // room for an office behind one address while one client takes no more than a sixteenth of
  // the server's 4096. Zero: no limit.
  size_t max_connections_per_source = 256;
  // "<running>,<waiting>" of the metric queries passed through, the rule changes and the agent
  // operations, and how long a queued request waits.
  size_t metric_query_running = 32, metric_query_waiting = 32;
  size_t rule_change_running = 8, rule_change_waiting = 24;
  size_t agent_operation_running = 16, agent_operation_waiting = 16;
  std::chrono::milliseconds budget_wait{std::chrono::seconds(30)};
  service::TrustedSenderSettings senders;

  template <typename V>
  void Visit(V& v) {
    v.Count("worker_threads", worker_threads, 1, 1024);
    v.Count("max_ids", max_ids);
    v.Duration("read_timeout", read_timeout, std::chrono::seconds(1));
    v.Duration("ready_timeout", ready_timeout);
    v.Budget("metric_query_budget", metric_query_running, metric_query_waiting);
    v.Budget("rule_change_budget", rule_change_running, rule_change_waiting);
    v.Budget("agent_operation_budget", agent_operation_running, agent_operation_waiting);
    v.Duration("budget_wait", budget_wait);
    senders.Visit(v);
    v.Count("max_connections_per_source", max_connections_per_source, 0);
  }
};

}  // namespace qpm::app

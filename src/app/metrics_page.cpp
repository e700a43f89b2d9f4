/*
 * Builds the metrics page as one text in the Prometheus style. RenderMetricsPage passes a single
 * Exposition through the helpers, each of which reads one component's current figures and appends
 * its families. A source that is not set is left out of the page instead of being shown as zero,
 * while the process metrics are always added last. Nothing is kept between calls, so each page is
 * built from the sources afresh.
 */
#include "app/metrics_page.h"

#include "app/process_metrics.h"
#include "metrics/exposition.h"

namespace qpm::app {
namespace {

using metrics::Exposition;

// Reads the counters one after another, not as a snapshot, so a collection that ends meanwhile may
// show in the later figures only.
void RenderCollector(const service::CollectorStats& s, Exposition& out) {
  out.Single("quor_monitor_collector_cycles_total", "counter", "Alert collections that asked the monitoring server.",
             s.cycles.Value());
  out.Single("quor_monitor_collector_failures_total", "counter",
             "Alert collections whose fetch from the monitoring server failed.", s.failures.Value());
  out.Family("quor_monitor_collector_cycle_duration_seconds", "histogram",
             "Duration of one alert collection, fetch and store included.");
  // The samples go under the family declared just above, so both calls must carry the same name.
  out.HistogramSamples("quor_monitor_collector_cycle_duration_seconds", {}, s.duration.Read());
  out.Single("quor_monitor_alerts_opened_total", "counter", "Alert occurrences stored as new.", s.opened.Value());
  out.Single("quor_monitor_alerts_closed_total", "counter", "Alert occurrences given their end time.", s.closed.Value());
  out.Single("quor_monitor_collector_last_success_timestamp_seconds", "gauge",
             "Unix time of the last successful fetch of the firing alerts; 0 before the first.", s.last_success.Value());
}

// The outcomes are labels of one family, so a sum over them gives the total of counted commits.
// Dashboards and alert rules select on these label values: renaming one starts a new series and
// leaves such queries without data.
void RenderRuleFile(const service::RuleFileStats& s, Exposition& out) {
  out.ByLabel("quor_monitor_rule_file_commits_total", "counter",
              "Commits of the live rule file by outcome: success, backup_failed, check_failed, restart_failed.",
              "outcome",
              {{"success", s.succeeded.Value()},
               {"backup_failed", s.backup_failed.Value()},
               {"check_failed", s.check_failed.Value()},
               {"restart_failed", s.restart_failed.Value()}});
  out.ByLabel("quor_monitor_rule_file_restores_total", "counter",
              "Restores of the previous rule file after a failed commit: restored, or failed (the live file "
              "holds the rejected rules).",
              "result", {{"restored", s.restored.Value()}, {"failed", s.restore_failed.Value()}});
  out.Family("quor_monitor_rule_file_commit_duration_seconds", "histogram",
             "Duration of one commit of the rule file: checks, restart and any restore.");
  out.HistogramSamples("quor_monitor_rule_file_commit_duration_seconds", {}, s.duration.Read());
}

// Takes the whole PeerNotice and not just its stats, because the pending number comes from the
// object itself. Notices are a running total, while pending can fall again and is therefore a
// gauge.
void RenderPeers(const service::PeerNotice& peers, Exposition& out) {
  const service::PeerNoticeStats& s = peers.Stats();
  out.ByLabel("quor_monitor_peer_notices_total", "counter",
              "Notices to the other instances to regenerate their rule files, retries included, by outcome.",
              "outcome", {{"success", s.succeeded.Value()}, {"failure", s.failed.Value()}});
  out.Single("quor_monitor_peer_notices_pending", "gauge", "Instances that failed a notice and are asked again.",
             static_cast<double>(peers.Pending()));
}

// The two neighbours are tested independently, so either family can appear without the other.
void RenderNeighbourCalls(const MetricSources& sources, Exposition& out) {
  if (sources.hosts_service) {
    const clients::HostsServiceStats& s = sources.hosts_service->Stats();
    out.ByLabel("quor_monitor_hosts_service_calls_total", "counter",
                "Calls to the hosts service: answered, or failed before an answer.", "outcome",
                {{"answered", s.answered.Value()}, {"failed", s.failed.Value()}});
  }
  if (sources.nacos) {
    const nacos::TransportStats& s = sources.nacos->Stats();
    out.ByLabel("quor_monitor_nacos_calls_total", "counter",
                "Calls to Nacos: answered with success, answered with an error status, or unreachable.", "outcome",
                {{"success", s.succeeded.Value()}, {"refused", s.refused.Value()}, {"unreachable", s.unreachable.Value()}});
  }
}

void RenderPool(const storage::PoolSource& pool, Exposition& out) {
  // Both the source and the pool it returns may be empty, and then the family is omitted. The
  // shared pointer held here keeps the pool alive while it is read, even if a reload replaces it
  // meanwhile.
  std::shared_ptr<storage::Database> db = pool ? pool() : nullptr;
  if (!db) return;
  // One usage reading supplies both states; asking separately for each could count a connection
  // twice or not at all when it changes state in between.
  const storage::Database::Usage usage = db->CurrentUsage();
  out.ByLabel("quor_monitor_db_pool_connections", "gauge", "PostgreSQL connections of the pool, in use or idle.",
              "state", {{"in_use", static_cast<uint64_t>(usage.in_use)}, {"idle", static_cast<uint64_t>(usage.idle)}});
}

void RenderNotifications(const service::Notifier& notifier, Exposition& out) {
  // All four outcomes come from one Totals call, not from a call for each label.
  const service::Notifier::Counts counts = notifier.Totals();
  out.ByLabel("quor_monitor_notifications_total", "counter",
              "Notification messages handled by this instance's senders: sent, retried (a send failed and is "
              "tried again later), failed (given up), silenced.",
              "outcome",
              {{"sent", counts.sent}, {"retried", counts.retried}, {"failed", counts.failed}, {"silenced", counts.silenced}});
}

}  // namespace

// Pointers are checked here before they are followed; RenderNeighbourCalls and RenderPool check
// their own sources, so they are called unconditionally.
std::string RenderMetricsPage(const MetricSources& sources) {
  Exposition out;
  if (sources.requests) sources.requests->Render(out);
  if (sources.connections) sources.connections->Render(out);
  if (sources.collector) RenderCollector(sources.collector->Stats(), out);
  if (sources.rule_file) RenderRuleFile(sources.rule_file->Stats(), out);
  if (sources.peers) RenderPeers(*sources.peers, out);
  RenderNeighbourCalls(sources, out);
  RenderPool(sources.pool, out);
  if (sources.notifier) RenderNotifications(*sources.notifier, out);
  if (sources.terminals) {
    out.Single("quor_monitor_terminals_open", "gauge", "Web terminals open now.",
               static_cast<double>(sources.terminals->Count()));
  }
  if (sources.neighbours) {
    out.Family("quor_monitor_neighbour_up", "gauge",
               "1 when the neighbour answered within http_server.ready_timeout at this scrape, 0 otherwise.");
    // The neighbours are asked while the page is being built, so a slow one delays the whole
    // scrape. The scraper's timeout has to leave room for http_server.ready_timeout.
    for (const Readiness::Answer& answer : sources.neighbours->Ask()) {
      // A failed answer is written as 0 and not left out, so an alert rule can compare the value
      // without also testing for a missing series.
      out.Sample("quor_monitor_neighbour_up", {{"neighbour", answer.name}}, answer.outcome.ok() ? 1.0 : 0.0);
    }
  }
  RenderProcessMetrics(out);
  return out.Text();
}

}  // namespace qpm::app

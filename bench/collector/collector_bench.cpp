// One alert-collection cycle at 10,000 alerts, then at 50,000 (a fleet-wide outage), on a real
// PostgreSQL, served by a Prometheus-shaped endpoint of the benchmark's own: all new, steady, all
// ended; against fetching and decoding the reply alone and one multi-row INSERT of the same rows;
// with the peak resident size of the process after each.
// Connection from QPM_TEST_PG_HOST, QPM_TEST_PG_PORT, QPM_TEST_PG_USER (see run.sh).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bench_db.h"
#include "storage/postgres.h"
#include "http/server.h"
#include "logger/logger.h"
#include "service/alerts/alert_collector.h"

namespace {

using namespace qpm;
using bench::Must;
using Clock = std::chrono::steady_clock;

double Ms(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Written alert by alert, so the benchmark's own copy costs no more than its text.
std::string AlertsReply(int count) {
  std::string reply = R"({"status":"success","data":{"alerts":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) reply += ',';
    reply += nlohmann::json({{"labels",
                       {{"alertname", "rule-" + std::to_string(i % 100)},
                        {"group", "group-" + std::to_string(i % 100)},
                        {"instance", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":9100"},
                        {"job", "node"},
                        {"severity", "严重"},
                        {"metric", "cpu"},
                        {"userName", "alice"},
                        {"departmentName", "ops"}}},
                      {"annotations", {{"summary", "cpu high"}, {"description", "cpu at 93%"}}},
                      {"state", "firing"},
                      {"activeAt", "2024-05-01T00:30:00.123456Z"},
                      {"value", "93"}}).dump();
  }
  return reply + "]}}";
}

// The peak resident size of the process so far, in MiB.
double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void Measure(int count) {
  bench::BenchDatabase scratch("qpm_collector_bench");
  auto db = scratch.Pool();

  const std::string reply = AlertsReply(count);
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  http::Server monitoring(options, [&reply](http::Context& c) { c.Data(200, "application/json", reply); });
  Must(monitoring.Start(), "monitoring endpoint");
  auto monitor = std::make_shared<clients::MonitoringServer>(clients::MonitoringServerSettings{monitoring.BoundAddress()});
  service::AlertCollector collector(store::AlertStore(scratch.Source()), monitor, std::chrono::seconds(30));

  std::vector<clients::ReportedAlert> current;
  double fetch = Ms([&] {
    auto fetched = monitor->FiringAlerts();
    Must(fetched.status(), "fetch");
    current = std::move(fetched).value();
  });
  const double peak_after_fetch = PeakRssMiB();
  std::vector<service::Occurrence> previous;
  double all_new = Ms([&] { previous = collector.Reconcile({}, current); });
  size_t stored = previous.size();
  double steady = Ms([&] { previous = collector.Reconcile(previous, current); });
  double all_ended = Ms([&] { previous = collector.Reconcile(previous, {}); });
  auto ended = storage::Query(*db, "SELECT count(*) FROM alerts WHERE alert_end_time <> ''");

  Must(storage::Query(*db, "TRUNCATE alerts").status(), "truncate");
  // One statement for all rows: the columns travel as nine text arrays.
  std::vector<std::vector<std::string>> columns(9);
  for (const auto& a : current) {
    std::string fields[] = {a.AlertName, a.Group, a.Instance.substr(0, a.Instance.find(':')), a.UserName,
                            a.DepartmentName, a.Severity, a.Summary, a.Metric, a.Description};
    for (size_t k = 0; k < 9; ++k) columns[k].push_back(fields[k]);
  }
  storage::SqlParams params;
  for (const auto& c : columns) params.push_back(storage::TextArray(c));
  std::string sql =
      "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, "
      "description, alert_time, alert_end_time, confirm_time, complete_time, handle_state) SELECT n, g, i, u, d, l, s, "
      "m, x, '2024-05-01 08:30:00', '', '', '', '待确认' FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], "
      "$5::text[], $6::text[], $7::text[], $8::text[], $9::text[]) AS t(n, g, i, u, d, l, s, m, x)";
  double insert_ref = Ms([&] { Must(storage::Query(*db, sql, params).status(), "multi-row insert"); });

  std::printf("collector: one cycle at %d firing alerts, a reply of %.1f MiB (stored %zu, ended %s)\n", count,
              static_cast<double>(reply.size()) / (1 << 20), stored,
              ended.ok() ? storage::Text((*ended)[0][0]).c_str() : "?");
  std::printf("  %-40s %9.1f ms   peak resident size then %.1f MiB\n", "fetch and decode the reply (reference)", fetch,
              peak_after_fetch);
  std::printf("  %-40s %9.1f ms\n", "one multi-row INSERT (reference)", insert_ref);
  std::printf("  %-40s %9.1f ms   ratio to fetch+insert %.2f   (aim: under 1000 ms)\n", "cycle: all new", all_new,
              all_new / (fetch + insert_ref));
  std::printf("  %-40s %9.1f ms   ratio to fetch %.2f\n", "cycle: steady, nothing changed", steady, steady / fetch);
  std::printf("  %-40s %9.1f ms   ratio to fetch+insert %.2f\n", "cycle: all ended", all_ended,
              all_ended / (fetch + insert_ref));

  std::printf("  %-40s %9.1f MiB\n", "peak resident size so far", PeakRssMiB());

  monitoring.Stop();
  db.reset();
}

}  // namespace

int main() {
  Measure(10000);
  Measure(50000);
  return 0;
}

// One alert-collection cycle at 10,000 alerts, then at 50,000 (a fleet-wide outage), on a real
// PostgreSQL, served by a Prometheus-shaped endpoint of the benchmark's own: all new, steady, all
// ended, each with its fetch; against fetching and decoding the reply and one multi-row INSERT of
// the same rows; with the peak resident size of the process after each. BENCH_ROUNDS runs (5).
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

// "median (lowest-highest)" of the times.
std::string Spread(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  char text[64];
  std::snprintf(text, sizeof text, "%9.1f ms (%.1f-%.1f)", times[times.size() / 2], times.front(), times.back());
  return text;
}

double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Each cycle is what a tick does: fetch and decode the reply, then reconcile it with the stored
// alerts. Every figure is the median of `runs` runs, after one run that only warms up.
void Measure(int count, int runs) {
  bench::BenchDatabase scratch("qpm_collector_bench");
  auto db = scratch.Pool();

  const std::string reply = AlertsReply(count);
  const std::string empty_reply = AlertsReply(0);
  bool silent = false;  // the monitoring server reports nothing: every alert has ended
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  http::Server monitoring(options, [&](http::Context& c) {
    c.Data(200, "application/json", silent ? empty_reply : reply);
  });
  Must(monitoring.Start(), "monitoring endpoint");
  auto monitor = std::make_shared<clients::MonitoringServer>(clients::MonitoringServerSettings{monitoring.BoundAddress()});
  service::AlertCollector collector(store::AlertStore(scratch.Source()), monitor, service::CollectorSettings{});

  auto fetch = [&] {
    auto fetched = monitor->FiringAlerts();
    Must(fetched.status(), "fetch");
    return std::move(fetched).value();
  };
  // The reference's one statement for all rows: the columns travel as nine text arrays.
  auto insert_all = [&](const std::vector<clients::ReportedAlert>& current) {
    std::vector<std::vector<std::string>> columns(9);
    for (const auto& a : current) {
      std::string fields[] = {a.alert_name, a.group, a.instance.substr(0, a.instance.find(':')), a.user_name,
                              a.department_name, a.severity, a.summary, a.metric, a.description};
      for (size_t k = 0; k < 9; ++k) columns[k].push_back(fields[k]);
    }
    storage::SqlParams params;
    for (const auto& c : columns) params.push_back(storage::TextArray(c));
    Must(storage::Query(*db,
                        "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, "
                        "summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, "
                        "handle_state) SELECT n, g, i, u, d, l, s, m, x, '2024-05-01 08:30:00', '', '', '', '待确认' "
                        "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], "
                        "$7::text[], $8::text[], $9::text[]) AS t(n, g, i, u, d, l, s, m, x)",
                        params)
             .status(),
         "multi-row insert");
  };
  auto truncate = [&] { Must(storage::Query(*db, "TRUNCATE alerts").status(), "truncate"); };

  std::vector<double> fetch_ms, insert_ms, reference_ms, new_ms, steady_ms, ended_ms;
  size_t stored = 0;
  std::string ended = "?";
  for (int run = -1; run < runs; ++run) {
    const bool kept = run >= 0;
    // The reference: fetch and decode, then one INSERT of the same rows.
    truncate();
    std::vector<clients::ReportedAlert> current;
    const double f = Ms([&] { current = fetch(); });
    const double i = Ms([&] { insert_all(current); });
    truncate();
    // The collector's cycles, from an empty table: all new, then nothing changed, then all ended.
    std::vector<service::FiringAlert> previous;
    const double n = Ms([&] { previous = collector.Reconcile({}, fetch()); });
    stored = previous.size();
    const double s = Ms([&] { previous = collector.Reconcile(previous, fetch()); });
    silent = true;
    const double e = Ms([&] { previous = collector.Reconcile(previous, fetch()); });
    silent = false;
    auto counted = storage::Query(*db, "SELECT count(*) FROM alerts WHERE alert_end_time <> ''");
    if (counted.ok()) ended = storage::Text((*counted)[0][0]);
    if (!kept) continue;
    fetch_ms.push_back(f);
    insert_ms.push_back(i);
    reference_ms.push_back(f + i);
    new_ms.push_back(n);
    steady_ms.push_back(s);
    ended_ms.push_back(e);
  }

  const double reference = Median(reference_ms);
  std::printf("collector: one cycle (fetch, decode, reconcile) at %d firing alerts, a reply of %.1f MiB "
              "(stored %zu, ended %s); median (lowest-highest) of %d runs\n",
              count, static_cast<double>(reply.size()) / (1 << 20), stored, ended.c_str(), runs);
  std::printf("  %-40s %s\n", "fetch and decode the reply (reference)", Spread(fetch_ms).c_str());
  std::printf("  %-40s %s\n", "one multi-row INSERT (reference)", Spread(insert_ms).c_str());
  std::printf("  %-40s %s\n", "fetch + INSERT (reference)", Spread(reference_ms).c_str());
  std::printf("  %-40s %s   ratio to fetch+insert %.2f   (goal: under 2000 ms, ratio <= 1.5)\n", "cycle: all new",
              Spread(new_ms).c_str(), Median(new_ms) / reference);
  std::printf("  %-40s %s   ratio to fetch %.2f\n", "cycle: steady, nothing changed", Spread(steady_ms).c_str(),
              Median(steady_ms) / Median(fetch_ms));
  std::printf("  %-40s %s   ratio to fetch+insert %.2f\n", "cycle: all ended", Spread(ended_ms).c_str(),
              Median(ended_ms) / reference);
  std::printf("  %-40s %9.1f MiB\n", "peak resident size so far", PeakRssMiB());

  monitoring.Stop();
  db.reset();
}

}  // namespace

int main() {
  const char* runs_setting = std::getenv("BENCH_ROUNDS");
  const int runs = runs_setting && std::atoi(runs_setting) > 0 ? std::atoi(runs_setting) : 5;
  Measure(10000, runs);
  Measure(50000, runs);
  return 0;
}

// Store timings on a real PostgreSQL: reads over 100,000 alerts of 1,000 addresses against the
// same SQL sent raw, the alert list's page 1 against the former whole-list paging, and 10,000
// single-alert saves against the same 10,000 one-row INSERTs sent bare.
// Connection from QPM_TEST_PG_HOST, QPM_TEST_PG_PORT, QPM_TEST_PG_USER (see run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "store/alert_store.h"
#include "store/rows.h"
#include "store/overview_store.h"
#include "support/bench_db.h"
#include "support/median.h"
#include "storage/postgres.h"
#include "logger/logger.h"
#include "base/page.h"
#include "base/time_stamp.h"

namespace {

using namespace qpm;
using bench::MedianMs;
using bench::Must;
using Clock = std::chrono::steady_clock;

void Print(const char* name, double ours, const char* ref_name, double ref) {
  std::printf("  %-44s %10.1f ms   %-34s %10.1f ms   ratio %.2f\n", name, ours, ref_name, ref, ours / ref);
}

}  // namespace

int main() {
  bench::BenchDatabase scratch("qpm_bench");
  auto db = scratch.Pool();

  base::CivilTime now = base::LocalNow().Civil();
  char month[16];
  std::snprintf(month, sizeof month, "%04lld-%02d", static_cast<long long>(now.year), now.month);
  // 100,000 alerts over 1,000 addresses in this month, one in ten still firing.
  Must(storage::Query(*db,
                        "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, "
                        "metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state) "
                        "SELECT 'rule-' || (i % 50), 'g-' || i, '10.0.' || (i % 1000 / 250) || '.' || (i % 250), "
                        "'u', 'd', (ARRAY['紧急','严重','中等严重','警告','info'])[i % 5 + 1], 's', 'cpu', 'desc', "
                        "$1 || '-' || lpad((i % 28 + 1)::text, 2, '0') || ' 10:00:00', "
                        "CASE WHEN i % 10 = 0 THEN '' ELSE $1 || '-28 12:00:00.' || i END, '', '', '待确认' "
                        "FROM generate_series(1, 100000) AS i",
                        {month})
           .status(),
       "load alerts");
  Must(storage::Query(*db, "ANALYZE alerts").status(), "analyze");

  std::vector<std::string> ips;
  for (int i = 0; i < 1000; ++i) ips.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  const int runs = 7;
  store::AlertStore alerts(scratch.Source());
  store::OverviewStore overview(scratch.Source());
  // The whole list of a selection read into records, as the listings read it before paging in SQL.
  auto whole_list = [&](store::AlertKind kind, const store::AlertFilter& filter) {
    auto selection = alerts.Select(kind, filter);
    Must(selection.status(), "AlertStore::Select");
    const std::string where = selection->condition.empty() ? "" : " WHERE " + selection->condition;
    auto rows = storage::Query(*db, std::string("SELECT ") + store::kAlertColumns + " FROM alerts" + where +
                                        " ORDER BY id DESC",
                               selection->params);
    Must(rows.status(), "whole list");
    auto count = storage::Query(*db, "SELECT count(*) FROM alerts" + where, selection->params);
    Must(count.status(), "whole list count");
    return store::ReadAlerts(*rows);
  };

  std::printf("stores: 100,000 alerts over 1,000 addresses (median of %d runs)\n", runs);
  double ours = MedianMs(runs, [&] { whole_list(store::AlertKind::kAll, {}); });
  double ref = MedianMs(runs, [&] {
    Must(storage::Query(*db, "SELECT * FROM alerts ORDER BY id DESC").status(), "select");
    Must(storage::Query(*db, "SELECT count(*) FROM alerts").status(), "count");
  });
  Print("whole alert list (rows into records)", ours, "same SQL, rows left raw", ref);

  store::AlertFilter by_name;
  by_name.AlertName = "rule-1";
  ours = MedianMs(runs, [&] { whole_list(store::AlertKind::kFiring, by_name); });
  ref = MedianMs(runs, [&] {
    Must(storage::Query(*db, "SELECT * FROM alerts WHERE alert_end_time = '' AND alert_name LIKE $1 ORDER BY id DESC",
                          {"%rule-1%"})
             .status(),
         "select");
    Must(storage::Query(*db, "SELECT count(*) FROM alerts WHERE alert_end_time = '' AND alert_name LIKE $1",
                          {"%rule-1%"})
             .status(),
         "count");
  });
  Print("whole firing search, name part", ours, "same SQL, rows left raw", ref);

  // Page 1 of the alert list for a caller who may see every other address: counted, filtered and
  // paged in SQL, against the whole list read into records and filtered and paged in memory.
  std::vector<std::string> half;
  for (size_t i = 0; i < ips.size(); i += 2) half.push_back(ips[i]);
  const std::set<std::string> half_set(half.begin(), half.end());
  ours = MedianMs(runs, [&] {
    auto selection = alerts.Select(store::AlertKind::kAll, {});
    base::PageRequest first;
    Must(alerts.ReadVisible(*selection, half, first).status(), "AlertStore::ReadVisible");
  });
  ref = MedianMs(runs, [&] {
    std::vector<model::Alert> all = whole_list(store::AlertKind::kAll, {});
    std::vector<model::Alert> visible;
    for (auto& a : all) {
      if (half_set.count(a.IP)) visible.push_back(std::move(a));
    }
    base::PageRequest first;
    Must(base::SlicePage(first, visible, static_cast<int64_t>(visible.size())).status(), "SlicePage");
  });
  Print("alert list page 1, 500 of 1,000 ips, in SQL", ours, "whole list paged in memory", ref);

  ours = MedianMs(runs, [&] { Must(overview.CountThisMonthByLevel(ips).status(), "count by level"); });
  // The same statement with the same values, its rows left raw.
  const int next_month = now.month == 12 ? 1 : now.month + 1;
  const long long next_year = now.month == 12 ? now.year + 1 : now.year;
  char month_start[32], month_end[32];
  std::snprintf(month_start, sizeof month_start, "%s-01 00:00:00", month);
  std::snprintf(month_end, sizeof month_end, "%04lld-%02d-01 00:00:00", next_year, next_month);
  ref = MedianMs(runs, [&] {
    Must(storage::Query(*db,
                        "SELECT alert_level as level, COUNT(*) as count FROM alerts WHERE alert_time COLLATE \"C\" >= "
                        "$1 AND alert_time COLLATE \"C\" < $2 AND ip = ANY($3::text[]) GROUP BY alert_level",
                        {month_start, month_end, storage::TextArray(ips)})
             .status(),
         "group");
  });
  Print("OverviewStore::CountThisMonthByLevel, 1,000 ips", ours, "same SQL, rows left raw", ref);

  // 10,000 saves one at a time, each its own transaction, against the same 10,000 one-row INSERTs
  // sent bare: what the store adds to a save (its duplicate refusal, the record's fields).
  auto row = [](int i) {
    model::Alert a;
    a.AlertName = "new-" + std::to_string(i);
    a.GroupId = "g";
    a.IP = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    a.AlertLevel = "严重";
    a.AlertTime = "2024-05-01 08:30:00";
    a.HandleState = "待确认";
    return a;
  };
  auto start = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    model::Alert a = row(i);
    Must(alerts.Add(a), "AlertStore::Add");
  }
  ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  Must(storage::Query(*db, "DELETE FROM alerts WHERE alert_name LIKE 'new-%'").status(), "delete");
  start = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    model::Alert a = row(i);
    Must(storage::Query(*db,
                        "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, "
                        "summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, "
                        "handle_state) VALUES ($1, $2, $3, '', '', $4, '', '', '', $5, '', '', '', $6)",
                        {a.AlertName, a.GroupId, a.IP, a.AlertLevel, a.AlertTime, a.HandleState})
             .status(),
         "one-row insert");
  }
  ref = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  Print("10,000 x AlertStore::Add (one tx each)", ours, "10,000 one-row INSERTs, bare", ref);

  db.reset();
  return 0;
}

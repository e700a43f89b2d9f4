// Store timings on a real PostgreSQL holding the scale data set (bench/scale/generate.sql, loaded
// by run.sh): the reads that still bring many rows into records, each against the same
// statements with their rows left raw; the whole alert list written as JSON text, against the
// JSON value it was written through before; the month count; and 10,000 single-alert saves
// against the same 10,000 one-row INSERTs sent bare. The caller is that of the scale benchmark:
// 2,000 hosts, 100,000 alerts. Allocator settings as the service sets them.
// BENCH_ROUNDS runs (7) of each, alternating with its reference; the median and the spread.
// Connection from QPM_TEST_PG_HOST, QPM_TEST_PG_PORT, QPM_TEST_PG_USER (see run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/allocator.h"
#include "store/alert_store.h"
#include "store/rows.h"
#include "store/overview_store.h"
#include "support/bench_db.h"
#include "storage/postgres.h"
#include "model/json_text.h"
#include "model/records.h"
#include "base/time_stamp.h"

namespace {

using namespace qpm;
using bench::Must;
using Clock = std::chrono::steady_clock;

struct Spread {
  double median, low, high;
};

double Ms(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Runs both `rounds` times after a warm-up of each, alternating which goes first, and prints the
// two medians with their spread and the ratio against `goal` ("-" for none).
void Compare(int rounds, const char* name, const std::function<void()>& ours, const char* ref_name,
             const std::function<void()>& ref, double goal) {
  ours();
  ref();
  std::vector<double> o, r;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      o.push_back(Ms(ours));
      r.push_back(Ms(ref));
    } else {
      r.push_back(Ms(ref));
      o.push_back(Ms(ours));
    }
  }
  const Spread a = Of(o), b = Of(r);
  const double ratio = a.median / b.median;
  std::printf("  %-50s %9.1f ms (%.1f-%.1f)\n", name, a.median, a.low, a.high);
  std::printf("    %-48s %9.1f ms (%.1f-%.1f)   ratio %.2f", ref_name, b.median, b.low, b.high, ratio);
  if (goal > 0) std::printf(" (goal <= %.1f: %s)", goal, ratio <= goal ? "met" : "MISSED");
  std::printf("\n");
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  app::ConfigureAllocator();
  const char* data = std::getenv("BENCH_DATA");
  if (!data) {
    std::fprintf(stderr, "BENCH_DATA is not set: run the benchmark through its run.sh\n");
    return 2;
  }
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 7;
  bench::BenchDatabase scratch("qpm_bench_stores");
  auto db = scratch.Pool();
  auto start = Clock::now();
  Run(std::string("psql -q -v ON_ERROR_STOP=1 -h \"$QPM_TEST_PG_HOST\" -p \"$QPM_TEST_PG_PORT\" -U "
                  "\"$QPM_TEST_PG_USER\" -d qpm_bench_stores -f '") +
      data + "' >/dev/null");
  const double loaded = std::chrono::duration<double>(Clock::now() - start).count();

  // The caller's addresses: the first 2,000 hosts of the data set.
  std::vector<std::string> ips;
  for (int i = 1; i <= 2000; ++i) ips.push_back(fmt::format("127.2.{}.{}", (i - 1) / 250, (i - 1) % 250 + 1));
  const std::string caller = storage::TextArray(ips);
  store::AlertStore alerts(scratch.Source());
  store::OverviewStore overview(scratch.Source());

  std::printf("stores: the scale data set (20,000 hosts, 1,000,000 alerts, 50,000 firing), loaded in %.0f s;\n"
              "        the caller sees 2,000 hosts; %d rounds, median (lowest-highest)\n",
              loaded, rounds);

  // The whole alert list of the caller: counted and read in one snapshot, as the store does.
  const std::string visible = " FROM alerts WHERE ip = ANY($1::text[])";
  auto raw_list = [&] {
    Must(storage::InSnapshot(*db,
                             [&](pqxx::transaction_base& tx) -> Status {
                               QPM_RETURN_IF_ERROR(storage::Query(tx, "SELECT count(*)" + visible, {caller}).status());
                               return storage::Query(tx,
                                                     std::string("SELECT ") + store::kAlertColumns + visible +
                                                         " ORDER BY id DESC",
                                                     {caller})
                                   .status();
                             }),
         "raw list");
  };
  auto whole_list = [&] {
    auto listed = alerts.ListVisible(store::AlertListing{nullptr, ips, std::nullopt});
    Must(listed.status(), "AlertStore::ListVisible");
    return std::move(listed->items);
  };
  Compare(rounds, "whole alert list, 100,000 rows into records", [&] { whole_list(); },
          "same statements, rows left raw", raw_list, 1.5);

  const std::vector<model::Alert> list = whole_list();
  Compare(rounds, "the list's 100,000 records as JSON text", [&] { (void)model::EncodeJsonList(list); },
          "through a JSON value, as written before", [&] { (void)model::EncodeJson(model::ToJson(list)); }, 0);

  Compare(rounds, "the collector's start: 50,000 firing into records", [&] { Must(alerts.ListFiring().status(), "ListFiring"); },
          "same statement, rows left raw", [&] {
            Must(storage::Query(*db, std::string("SELECT ") + store::kAlertColumns +
                                         " FROM alerts WHERE alert_end_time = ''")
                     .status(),
                 "raw firing");
          },
          1.5);

  // The month count by level, against its own statement with the same values.
  base::CivilTime now = base::LocalNow().Civil();
  const int next_month = now.month == 12 ? 1 : now.month + 1;
  const long long next_year = now.month == 12 ? now.year + 1 : now.year;
  const std::string month_start = fmt::format("{:04}-{:02}-01 00:00:00", static_cast<long long>(now.year), now.month);
  const std::string month_end = fmt::format("{:04}-{:02}-01 00:00:00", next_year, next_month);
  Compare(rounds, "OverviewStore::CountThisMonthByLevel, 2,000 ips",
          [&] { Must(overview.CountThisMonthByLevel(ips).status(), "count by level"); },
          "same statement, rows left raw", [&] {
            Must(storage::Query(*db,
                                "SELECT alert_level as level, COUNT(*) as count FROM alerts WHERE alert_time COLLATE "
                                "\"C\" >= $1 AND alert_time COLLATE \"C\" < $2 AND ip = ANY($3::text[]) GROUP BY "
                                "alert_level",
                                {month_start, month_end, caller})
                     .status(),
                 "group");
          },
          0);

  // 10,000 saves one at a time, each its own transaction, against the same 10,000 one-row INSERTs
  // sent bare: what the store adds to a save (its duplicate refusal, the record's fields). Once
  // each: every run adds 10,000 rows.
  auto row = [](int i) {
    model::Alert a;
    a.alert_name = "new-" + std::to_string(i);
    a.group_id = "g";
    a.ip = fmt::format("127.3.{}.{}", i / 250, i % 250 + 1);
    a.alert_level = "严重";
    a.alert_time = "2024-05-01 08:30:00";
    a.handle_state = "待确认";
    return a;
  };
  const double saves = Ms([&] {
    for (int i = 0; i < 10000; ++i) {
      model::Alert a = row(i);
      Must(alerts.Add(a), "AlertStore::Add");
    }
  });
  Must(storage::Query(*db, "DELETE FROM alerts WHERE alert_name LIKE 'new-%'").status(), "delete");
  const double inserts = Ms([&] {
    for (int i = 0; i < 10000; ++i) {
      model::Alert a = row(i);
      Must(storage::Query(*db,
                          "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, "
                          "summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, "
                          "handle_state) VALUES ($1, $2, $3, '', '', $4, '', '', '', $5, '', '', '', $6)",
                          {a.alert_name, a.group_id, a.ip, a.alert_level, a.alert_time, a.handle_state})
               .status(),
           "one-row insert");
    }
  });
  std::printf("  %-50s %9.1f ms\n    %-48s %9.1f ms   ratio %.2f\n", "10,000 x AlertStore::Add (one tx each)", saves,
              "10,000 one-row INSERTs, bare", inserts, saves / inserts);

  db.reset();
  return 0;
}

/*
 * Computes alert statistics in two families. The free functions work for a caller's address list:
 * the monthly counts and the line chart always run SQL on the current database, while the level
 * lists and the firing, waiting and completed lists ask the registered store first and turn to SQL
 * only when there is no store or its query fails. The overviewDAOImpl methods use the database
 * handed to the constructor and count over every host. Because several lists exist both as an
 * in-memory predicate and as a WHERE clause, a change to one condition has to be made in both.
 */
#include "dao/overview_dao.h"

#include <set>
#include <unordered_set>

#include "dao/dao_init.h"
#include "dao/rows.h"
#include "model/vocabulary.h"

namespace qpm::dao {
namespace {

using dbmanager::Int;
using dbmanager::Text;

// alert_time is stored as text, so it has to be parsed before it can be compared with times or
// split into year and month.
constexpr const char* kParsedTime = "to_timestamp(alert_time, 'YYYY-MM-DD HH24:MI:SS')";
// The placeholders are fixed: $1 year, $2 month, $3 address array. ThisMonthParams supplies them
// in that order, so the two must change together, and a query that appends this clause must not
// number parameters of its own from $1.
const std::string kThisMonth = std::string(" WHERE EXTRACT(YEAR FROM ") + kParsedTime + ") = $1 AND EXTRACT(MONTH FROM " +
                               kParsedTime + ") = $2 AND ip = ANY($3::text[])";

// The clock is read once, so year and month belong to the same instant even when the call falls on
// a month boundary. In May 2024 the first two parameters are "2024" and "5", without a leading
// zero, which suits the numeric result of EXTRACT.
dbmanager::SqlParams ThisMonthParams(const AddressList& ips) {
  utils::CivilTime now = utils::LocalNow().Civil();
  return {std::to_string(now.year), std::to_string(now.month), dbmanager::TextArray(ips)};
}

// The select must end up with the name in the first column and the count in the second, and must
// contain kThisMonth so that its three parameters are used.
Result<std::vector<AlertCount>> GroupedThisMonth(const std::string& select, const AddressList& ips) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  QPM_ASSIGN_OR_RETURN(auto rows, dbmanager::Query(*db, select, ThisMonthParams(ips)));
  std::vector<AlertCount> out;
  for (const auto& row : rows) out.push_back({Text(row[0]), Int(row[1])});
  return out;
}

// Rows come back in whatever order the database yields them, since the DISTINCT statements passed
// in have no ORDER BY.
Result<std::vector<std::string>> DistinctFallback(const std::string& sql) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  QPM_ASSIGN_OR_RETURN(auto rows, dbmanager::Query(*db, sql));
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(Text(row[0]));
  return out;
}

// Keeps the alerts of the listed addresses that `keep` accepts, each once, up to the limit.
template <typename Keep>
std::vector<model::Alert> Pick(const std::vector<model::Alert>& alerts, const AddressList& ips, int64_t limit, Keep keep) {
  // A hash set keeps the address test cheap for each alert; an empty address list therefore
  // selects nothing.
  std::unordered_set<std::string> allowed(ips.begin(), ips.end());
  std::vector<model::Alert> out;
  for (const auto& a : alerts) {
    // The limit is tested before an alert is added, so a limit of 2 stops at the third candidate
    // with two results. The input order decides which alerts make the cut.
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    if (allowed.count(a.IP) && keep(a)) out.push_back(a);
  }
  return out;
}

// The clause passed in must end with its ORDER BY, because LIMIT is appended behind it, and its
// placeholders must match the order of params.
Result<std::vector<model::Alert>> DirectAlerts(const std::string& where_and_order, dbmanager::SqlParams params,
                                               int64_t limit) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  std::string sql = std::string("SELECT ") + kAlertColumns + " FROM alerts " + where_and_order;
  // LIMIT 0 would return no rows in SQL, while here 0 or less stands for no limit, so the clause
  // is left out in that case.
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  QPM_ASSIGN_OR_RETURN(auto rows, dbmanager::Query(*db, sql, params));
  return ReadAlerts(rows);
}

Result<int64_t> CountOf(dbmanager::Database& db, const std::string& sql) {
  QPM_ASSIGN_OR_RETURN(auto r, dbmanager::Query(db, sql));
  // A count(*) without GROUP BY yields exactly one row even for an empty table, so the first cell
  // can be read without a check.
  return Int(r[0][0]);
}

// Runs the statements one after another and gives up at the first failure, so a caller gets either
// all the named counts or an error, never a partial map.
Result<std::map<std::string, int64_t>> Counts(dbmanager::Database& db,
                                              const std::vector<std::pair<const char*, const char*>>& queries) {
  std::map<std::string, int64_t> out;
  for (const auto& [name, sql] : queries) {
    QPM_ASSIGN_OR_RETURN(auto n, CountOf(db, sql));
    out[name] = n;
  }
  return out;
}

}  // namespace

model::OrderedJson ToJson(const AlertCount& v) {
  model::OrderedJson j = model::OrderedJson::object();
  j["name"] = v.Name;
  j["value"] = v.Count;
  return j;
}

Result<int64_t> CurrentMonthAlertsCount(const AddressList& ips) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  QPM_ASSIGN_OR_RETURN(auto r, dbmanager::Query(*db, "SELECT count(*) FROM alerts" + kThisMonth, ThisMonthParams(ips)));
  return Int(r[0][0]);
}

// Metrics without an alert this month are absent from the result rather than listed with 0.
Result<std::vector<AlertCount>> CurrentMonthAlertsCountByMetric(const AddressList& ips) {
  return GroupedThisMonth("SELECT metric, COUNT(*) as count FROM alerts" + kThisMonth + " GROUP BY metric", ips);
}

Result<std::vector<AlertCount>> CurrentMonthAlertsCountByLevel(const AddressList& ips) {
  auto grouped = GroupedThisMonth(
      "SELECT alert_level as level, COUNT(*) as count FROM alerts" + kThisMonth + " GROUP BY alert_level", ips);
  // The failed result already has this function's return type, so it is passed on with its error
  // unchanged.
  if (!grouped.ok()) return grouped;
  static const std::set<std::string> kKept = {model::kLevelSevere, model::kLevelUrgent, model::kLevelWarning,
                                              model::kLevelModerate};
  std::vector<AlertCount> out;
  int64_t others = 0;
  for (auto& c : *grouped) {
    if (kKept.count(c.Name)) {
      out.push_back(std::move(c));
    } else {
      // With rows of 3 for a kept level and 2 and 4 for two unlisted ones, the output is the kept
      // level with 3 and then a last entry with 6. A stored level equal to kLevelOther is summed
      // here too, so that name appears once at most.
      others += c.Count;
    }
  }
  if (others > 0) out.push_back({model::kLevelOther, others});
  return out;
}

Result<std::vector<AlertLine>> CurrentMonthAlertsLineChartByLevel(const utils::ZonedTime& start,
                                                                  const utils::ZonedTime& end, const AddressList& ips) {
  QPM_ASSIGN_OR_RETURN(auto db, CurrentDB());
  // The shorter format reads just the date part of the text, so "2024-05-03 14:20:00" becomes
  // midnight of 2024-05-03 and all alerts of one day share a group. The range test below uses the
  // full time instead, with both ends included. A day and level without alerts produces no row.
  const std::string day = "to_timestamp(alert_time, 'YYYY-MM-DD')";
  QPM_ASSIGN_OR_RETURN(
      auto rows,
      dbmanager::Query(*db,
                       "SELECT to_char(" + day + ", 'YYYY-MM-DD') AS date, alert_level as level, COUNT(*) as "
                       "count FROM alerts WHERE " + kParsedTime + " >= $1 AND " + kParsedTime +
                           " <= $2 AND ip = ANY($3::text[]) GROUP BY " + day + ", alert_level ORDER BY " + day +
                           ", alert_level",
                       {start.Rfc3339(), end.Rfc3339(), dbmanager::TextArray(ips)}));
  std::vector<AlertLine> out;
  for (const auto& row : rows) out.push_back({Text(row[0]), Text(row[1]), Int(row[2])});
  return out;
}

// The set removes duplicates and sorts the levels read from the store. A failed store query is not
// reported; it falls through to the SQL below.
Result<std::vector<std::string>> GetRuleLevel() {
  if (auto store = Slots().rule) {
    auto rules = store->Query();
    if (rules.ok()) {
      std::set<std::string> levels;
      for (const auto& r : *rules) levels.insert(r.Severity);
      return std::vector<std::string>(levels.begin(), levels.end());
    }
  }
  return DistinctFallback("SELECT DISTINCT severity FROM rules");
}

Result<std::vector<std::string>> GetAlertLevel() {
  if (auto store = Slots().alert) {
    // The store fills a list passed in by the caller and returns only a status, so the items may
    // be used only after that status is ok.
    Listed<model::Alert> alerts;
    if (store->Query(alerts).ok()) {
      std::set<std::string> levels;
      for (const auto& a : alerts.items) levels.insert(a.AlertLevel);
      return std::vector<std::string>(levels.begin(), levels.end());
    }
  }
  return DistinctFallback("SELECT DISTINCT alert_level FROM alerts");
}

Result<std::vector<model::Alert>> QueryFiringCount(int64_t limit, const AddressList& ips) {
  if (auto store = Slots().alert) {
    auto firing = store->QueryAlerting();
    // The predicate accepts everything because the store has already chosen the alerts; only the
    // address and the limit narrow them further.
    if (firing.ok()) return Pick(*firing, ips, limit, [](const model::Alert&) { return true; });
  }
  // An empty alert_end_time marks an alert as still firing.
  return DirectAlerts("WHERE alert_end_time = '' AND ip = ANY($1::text[]) ORDER BY alert_time DESC",
                      {dbmanager::TextArray(ips)}, limit);
}

// An alert waits for processing once it has ended and its handle state is confirmed or
// unconfirmed; a firing alert is left out whatever its state.
Result<std::vector<model::Alert>> QueryWaitProcessCount(int64_t limit, const AddressList& ips) {
  if (auto store = Slots().alert) {
    Listed<model::Alert> all;
    if (store->Query(all).ok()) {
      return Pick(all.items, ips, limit, [](const model::Alert& a) {
        return !a.AlertEndTime.empty() && (a.HandleState == model::kStateConfirmed || a.HandleState == model::kStateUnconfirmed);
      });
    }
  }
  // The SQL form of the predicate above, with $2 used in both branches, so the address array is
  // bound once. Rows are ordered by id, newest first, whereas the store path keeps the store's
  // order.
  return DirectAlerts(
      "WHERE (alert_end_time != '' AND handle_state = $1 AND ip = ANY($2::text[])) OR (alert_end_time != '' AND "
      "handle_state = '待确认' AND ip = ANY($2::text[])) ORDER BY id DESC",
      {model::kStateConfirmed, dbmanager::TextArray(ips)}, limit);
}

// Only the handle state decides here; the end time is not looked at.
Result<std::vector<model::Alert>> QueryCompletedCount(int64_t limit, const AddressList& ips) {
  if (auto store = Slots().alert) {
    Listed<model::Alert> all;
    if (store->Query(all).ok()) {
      return Pick(all.items, ips, limit, [](const model::Alert& a) { return a.HandleState == model::kStateCompleted; });
    }
  }
  return DirectAlerts("WHERE handle_state = $1 AND ip = ANY($2::text[]) ORDER BY complete_time DESC",
                      {model::kStateCompleted, dbmanager::TextArray(ips)}, limit);
}

Result<std::map<std::string, int64_t>> overviewDAOImpl::IndicatorCount() {
  return Counts(*db_, {{"alerts", "SELECT count(*) FROM alerts"},
                       {"rules", "SELECT count(*) FROM rules"},
                       {"hosts", "SELECT count(*) FROM monitor_host_lists"},
                       {"firing", "SELECT count(*) FROM alerts WHERE alert_end_time = ''"}});
}

// The groups are counted independently. An alert with an empty end time and a completed state adds
// one to both "firing" and "completed", so the three numbers need not add up to the table's size.
Result<std::map<std::string, int64_t>> overviewDAOImpl::AlertListCount() {
  return Counts(*db_, {{"firing", "SELECT count(*) FROM alerts WHERE alert_end_time = ''"},
                       {"waiting",
                        "SELECT count(*) FROM alerts WHERE alert_end_time != '' AND (handle_state = '已确认' OR "
                        "handle_state = '待确认')"},
                       {"completed", "SELECT count(*) FROM alerts WHERE handle_state = '已完成'"}});
}

// Every stored level keeps its own key, unlike the monthly count by level, which folds the
// unlisted ones together.
Result<std::map<std::string, int64_t>> overviewDAOImpl::PieCount() {
  QPM_ASSIGN_OR_RETURN(auto rows, dbmanager::Query(*db_,
                                                   "SELECT alert_level as level, COUNT(*) as count FROM alerts "
                                                   "GROUP BY alert_level"));
  std::map<std::string, int64_t> out;
  for (const auto& row : rows) out[Text(row[0])] = Int(row[1]);
  return out;
}

// Alerts per day over the last `days` days, today included: "dates" holds each day's start as
// unix milliseconds, "counts" the number of alerts that became active that day.
Result<std::map<std::string, std::vector<int64_t>>> overviewDAOImpl::LineChartCount(int64_t days) {
  // Both keys exist from the start, so callers find two empty lists rather than missing keys when
  // days is 0 or less.
  std::map<std::string, std::vector<int64_t>> out{{"dates", {}}, {"counts", {}}};
  if (days <= 0) return out;
  // The series runs from today minus (days - 1) to today: 7 days on 10 May gives 4 to 10 May,
  // seven rows. Each day is half-open, so an alert at midnight counts for the day that begins
  // then. As the count is a subquery per day, days without alerts still appear, with 0.
  QPM_ASSIGN_OR_RETURN(
      auto rows,
      dbmanager::Query(
          *db_,
          "SELECT (extract(epoch FROM d) * 1000)::bigint, (SELECT count(*) FROM alerts WHERE "
          "to_timestamp(alert_time, 'YYYY-MM-DD HH24:MI:SS') >= d AND to_timestamp(alert_time, 'YYYY-MM-DD "
          "HH24:MI:SS') < d + interval '1 day') FROM generate_series(date_trunc('day', now()) - ($1::int - 1) * "
          "interval '1 day', date_trunc('day', now()), interval '1 day') AS d ORDER BY d",
          {std::to_string(days)}));
  // Both lists grow together, so the same index in each refers to the same day.
  for (const auto& row : rows) {
    out["dates"].push_back(Int(row[0]));
    out["counts"].push_back(Int(row[1]));
  }
  return out;
}

}  // namespace qpm::dao

#include "store/overview_store.h"

#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "store/rows.h"
#include "model/vocabulary.h"

namespace qpm::store {
namespace {

// The three alert lists of the dashboard.
const std::string kFiring = "alert_end_time = ''";
const std::string kWaiting = std::string("alert_end_time != '' AND (handle_state = '") + model::kStateConfirmed +
                             "' OR handle_state = '" + model::kStateUnconfirmed + "')";
const std::string kCompleted = std::string("handle_state = '") + model::kStateCompleted + "'";

using storage::Database;
using storage::Int;
using storage::Text;

const std::string kSelectAlerts = std::string("SELECT ") + kAlertColumns + " FROM alerts";
constexpr const char* kParsedTime = "to_timestamp(alert_time, 'YYYY-MM-DD HH24:MI:SS')";
// Stored times are zero-padded "YYYY-MM-DD HH:MM:SS" texts in one zone, so the rows of a month
// are those whose text lies between the month's first instant and the next month's, compared
// byte-wise: the same rows as parsing each text and extracting its year and month, without a
// parse per row.
const std::string kThisMonth =
    " WHERE alert_time COLLATE \"C\" >= $1 AND alert_time COLLATE \"C\" < $2 AND ip = ANY($3::text[])";
const std::string kOfCallers = " AND ip = ANY($1::text[])";

storage::SqlParams ThisMonthParams(const AddressList& ips) {
  base::CivilTime now = base::ServiceZoneNow().Civil();
  const int64_t next_year = now.month == 12 ? now.year + 1 : now.year;
  const int next_month = now.month == 12 ? 1 : now.month + 1;
  return {fmt::format("{:04}-{:02}-01 00:00:00", now.year, now.month),
          fmt::format("{:04}-{:02}-01 00:00:00", next_year, next_month), storage::TextArray(ips)};
}

constexpr int64_t kDayMs = 86'400'000;
using base::ZonedTime;

bool FourDigitYear(const ZonedTime& t) {
  const int64_t year = t.Civil().year;
  return year >= 1000 && year <= 9999;
}

std::string Limit(int64_t limit) { return limit > 0 ? " LIMIT " + std::to_string(limit) : ""; }

Result<std::vector<AlertCount>> GroupedThisMonth(Database& db, const std::string& select, const AddressList& ips) {
  QPM_ASSIGN_OR_RETURN(auto rows, storage::Query(db, select, ThisMonthParams(ips)));
  std::vector<AlertCount> out;
  for (const auto& row : rows) out.push_back({Text(row[0]), Int(row[1])});
  return out;
}

// The values of the first column, each once, sorted byte-wise.
Result<std::vector<std::string>> SortedDistinct(Database& db, const std::string& sql) {
  QPM_ASSIGN_OR_RETURN(auto rows, storage::Query(db, sql));
  std::set<std::string> values;
  for (const auto& row : rows) values.insert(Text(row[0]));
  return std::vector<std::string>(values.begin(), values.end());
}

}  // namespace


OverviewStore::OverviewStore(storage::PoolSource pool) : pool_(std::move(pool)) {}

Result<int64_t> OverviewStore::CountThisMonth(const AddressList& ips) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto r, storage::Query(*db, "SELECT count(*) FROM alerts" + kThisMonth, ThisMonthParams(ips)));
  return Int(r[0][0]);
}

Result<std::vector<AlertCount>> OverviewStore::CountThisMonthByMetric(const AddressList& ips) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return GroupedThisMonth(*db, "SELECT metric, COUNT(*) as count FROM alerts" + kThisMonth + " GROUP BY metric", ips);
}

Result<std::vector<AlertCount>> OverviewStore::CountThisMonthByLevel(const AddressList& ips) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto grouped,
                       GroupedThisMonth(*db,
                                        "SELECT alert_level as level, COUNT(*) as count FROM alerts" + kThisMonth +
                                            " GROUP BY alert_level",
                                        ips));
  static const std::set<std::string> kKept = {model::kLevelSevere, model::kLevelUrgent, model::kLevelWarning,
                                              model::kLevelModerate};
  std::vector<AlertCount> out;
  int64_t others = 0;
  for (auto& c : grouped) {
    if (kKept.count(c.name)) {
      out.push_back(std::move(c));
    } else {
      others += c.count;
    }
  }
  if (others > 0) out.push_back({model::kLevelOther, others});
  return out;
}

Result<std::vector<AlertLine>> OverviewStore::CountDailyByLevel(const base::ZonedTime& start,
                                                                const base::ZonedTime& end,
                                                                const AddressList& ips) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  const std::string day = "to_timestamp(alert_time, 'YYYY-MM-DD')";
  storage::SqlParams params = {start.Rfc3339(), end.Rfc3339(), storage::TextArray(ips)};
  // The parsed comparison decides; the stored texts lie within a day either side of the bounds'
  // texts in any zone, a byte-wise range that the address-and-time index serves. Bounds whose
  // year is not four digits would not compare as texts: those go without it.
  std::string text_range;
  const ZonedTime before{start.unix_ms - kDayMs, start.offset_seconds};
  const ZonedTime after{end.unix_ms + kDayMs, end.offset_seconds};
  if (FourDigitYear(before) && FourDigitYear(after)) {
    text_range = " AND alert_time COLLATE \"C\" >= $4 AND alert_time COLLATE \"C\" <= $5";
    params.push_back(before.StoredText());
    params.push_back(after.StoredText());
  }
  QPM_ASSIGN_OR_RETURN(
      auto rows,
      storage::Query(*db,
                       "SELECT to_char(" + day + ", 'YYYY-MM-DD') AS date, alert_level as level, COUNT(*) as "
                       "count FROM alerts WHERE " + kParsedTime + " >= $1 AND " + kParsedTime +
                           " <= $2 AND ip = ANY($3::text[])" + text_range + " GROUP BY " + day +
                           ", alert_level ORDER BY " + day + ", alert_level",
                       params));
  std::vector<AlertLine> out;
  for (const auto& row : rows) out.push_back({Text(row[0]), Text(row[1]), Int(row[2])});
  return out;
}

Result<std::vector<std::string>> OverviewStore::RuleLevels() const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  return SortedDistinct(*db, "SELECT DISTINCT severity FROM rules");
}

Result<std::vector<std::string>> OverviewStore::AlertLevels() const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  // The few levels are found by stepping through the level index from one to the next, not by
  // reading every alert; a NULL level, which the steps cannot reach, is looked for on its own.
  return SortedDistinct(*db,
                        "WITH RECURSIVE levels(level) AS ("
                        " SELECT min(alert_level) FROM alerts"
                        " UNION ALL SELECT (SELECT min(alert_level) FROM alerts WHERE alert_level > level)"
                        " FROM levels WHERE level IS NOT NULL)"
                        " SELECT level FROM levels WHERE level IS NOT NULL"
                        " UNION ALL (SELECT NULL FROM alerts WHERE alert_level IS NULL LIMIT 1)");
}

// The address filter and the limit are applied by the database; an address listed twice still
// matches each alert once.
Result<std::vector<model::Alert>> OverviewStore::FiringAlerts(int64_t limit, const AddressList& ips) const {
  return CallersAlerts(kFiring, "", limit, ips);
}

Result<std::vector<model::Alert>> OverviewStore::WaitingAlerts(int64_t limit, const AddressList& ips) const {
  return CallersAlerts(kWaiting, " ORDER BY id DESC", limit, ips);
}

Result<std::vector<model::Alert>> OverviewStore::CompletedAlerts(int64_t limit, const AddressList& ips) const {
  return CallersAlerts(kCompleted, " ORDER BY id DESC", limit, ips);
}

Result<int64_t> OverviewStore::CountFiring(const AddressList& ips) const { return CountCallers(kFiring, ips); }

Result<int64_t> OverviewStore::CountWaiting(const AddressList& ips) const { return CountCallers(kWaiting, ips); }

Result<std::vector<model::Alert>> OverviewStore::CallersAlerts(const std::string& condition, const char* order,
                                                              int64_t limit, const AddressList& ips) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto rows, storage::Query(*db, kSelectAlerts + " WHERE " + condition + kOfCallers + order +
                                                            Limit(limit),
                                                   {storage::TextArray(ips)}));
  return ReadAlerts(rows);
}

Result<int64_t> OverviewStore::CountCallers(const std::string& condition, const AddressList& ips) const {
  QPM_ASSIGN_OR_RETURN(auto db, storage::TakePool(pool_));
  QPM_ASSIGN_OR_RETURN(auto r, storage::Query(*db, "SELECT count(*) FROM alerts WHERE " + condition + kOfCallers,
                                                {storage::TextArray(ips)}));
  return Int(r[0][0]);
}

}  // namespace qpm::store

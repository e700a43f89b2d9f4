// The dashboard statistics: counts and short lists over the alerts (and rules and hosts). The
// "current month" reads are limited to the addresses a caller may see and use the local month.
//
// Every operation takes the current pool from the store's source when it starts and fails with
// "database not initialized" (kUnavailable) when there is none; a failed statement returns the
// database's error (PgError).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/postgres.h"
#include "model/records.h"
#include "base/status.h"
#include "base/time_stamp.h"

namespace qpm::store {

using model::AlertCount;

struct AlertLine {
  std::string date;  // YYYY-MM-DD
  std::string name;  // level word
  int64_t count = 0;
};

using AddressList = std::vector<std::string>;

class OverviewStore {
 public:
  explicit OverviewStore(storage::PoolSource pool);

  // The alerts of the listed addresses that became active this month.
  Result<int64_t> CountThisMonth(const AddressList& ips) const;
  // The same alerts per metric, in the database's order.
  Result<std::vector<AlertCount>> CountThisMonthByMetric(const AddressList& ips) const;
  // The same alerts per level: the four level words as they come, every other level summed into
  // a last "其他" entry (only when there is one).
  Result<std::vector<AlertCount>> CountThisMonthByLevel(const AddressList& ips) const;
  // The alerts of the listed addresses active between `start` and `end`, per day and level, in
  // order of day and level.
  Result<std::vector<AlertLine>> CountDailyByLevel(const base::ZonedTime& start, const base::ZonedTime& end,
                                                   const AddressList& ips) const;

  // The distinct severities of the rules and levels of the alerts, sorted byte-wise.
  Result<std::vector<std::string>> RuleLevels() const;
  Result<std::vector<std::string>> AlertLevels() const;

  // Short lists of the alerts of the listed addresses, at most `limit` of them (no limit when 0
  // or less): firing alerts in the database's order; ended alerts waiting for handling
  // (confirmed or unconfirmed) and completed alerts, newest first.
  Result<std::vector<model::Alert>> FiringAlerts(int64_t limit, const AddressList& ips) const;
  Result<std::vector<model::Alert>> WaitingAlerts(int64_t limit, const AddressList& ips) const;
  Result<std::vector<model::Alert>> CompletedAlerts(int64_t limit, const AddressList& ips) const;
  // The numbers of firing and of waiting alerts of the listed addresses.
  Result<int64_t> CountFiring(const AddressList& ips) const;
  Result<int64_t> CountWaiting(const AddressList& ips) const;

 private:
  // The alerts (or their number) of the listed addresses that meet the condition.
  Result<std::vector<model::Alert>> CallersAlerts(const std::string& condition, const char* order, int64_t limit,
                                                  const AddressList& ips) const;
  Result<int64_t> CountCallers(const std::string& condition, const AddressList& ips) const;

  storage::PoolSource pool_;
};

}  // namespace qpm::store

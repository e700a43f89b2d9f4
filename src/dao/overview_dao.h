// Dashboard statistics over the alerts of the hosts a caller may see.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dao/interfaces.h"
#include "dbmanager/postgres.h"
#include "utils/time_stamp.h"

namespace qpm::dao {

struct AlertCount {
  std::string Name;   // "name"
  int64_t Count = 0;  // "value"
};
model::OrderedJson ToJson(const AlertCount& v);

struct AlertLine {
  std::string Date;  // YYYY-MM-DD
  std::string Name;  // level word
  int64_t Count = 0;
};

struct LevelCount {
  std::string Level;
  int64_t Count = 0;
};

struct DateCount {
  std::string Date;
  int64_t Count = 0;
};

class overviewDAOImpl : public OverviewDAO {
 public:
  explicit overviewDAOImpl(std::shared_ptr<dbmanager::Database> db) : db_(std::move(db)) {}
  Result<std::map<std::string, int64_t>> AlertListCount() override;
  Result<std::map<std::string, int64_t>> IndicatorCount() override;
  Result<std::map<std::string, std::vector<int64_t>>> LineChartCount(int64_t days) override;
  Result<std::map<std::string, int64_t>> PieCount() override;

 private:
  std::shared_ptr<dbmanager::Database> db_;
};

using AddressList = std::vector<std::string>;

Result<int64_t> CurrentMonthAlertsCount(const AddressList& ips);
Result<std::vector<AlertCount>> CurrentMonthAlertsCountByMetric(const AddressList& ips);
// The four level words as they come, every other level summed into a last "其他" entry.
Result<std::vector<AlertCount>> CurrentMonthAlertsCountByLevel(const AddressList& ips);
Result<std::vector<AlertLine>> CurrentMonthAlertsLineChartByLevel(const utils::ZonedTime& start,
                                                                  const utils::ZonedTime& end, const AddressList& ips);
Result<std::vector<std::string>> GetRuleLevel();
Result<std::vector<std::string>> GetAlertLevel();
// A limit of 0 or less means no limit.
Result<std::vector<model::Alert>> QueryFiringCount(int64_t limit, const AddressList& ips);
Result<std::vector<model::Alert>> QueryWaitProcessCount(int64_t limit, const AddressList& ips);
Result<std::vector<model::Alert>> QueryCompletedCount(int64_t limit, const AddressList& ips);

}  // namespace qpm::dao

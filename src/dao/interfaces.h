// The store interfaces. Each store object holds the database pool it was built with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"
#include "utils/error.h"
#include "utils/page.h"

namespace qpm::dao {

struct AlertSearchParams {
  std::string IP;
  std::string AlertName;
  std::string Level;
  std::string State;
  std::string StartTime;
  std::string EndTime;
  int64_t Page = 0;
  int64_t PageSize = 0;
};

template <typename T>
struct Listed {
  std::vector<T> items;
  int64_t total = 0;
};

class RuleDAO {
 public:
  virtual ~RuleDAO() = default;
  virtual Status Delete(const std::string& id) = 0;
  virtual Result<std::optional<model::Rule>> GetByID(int64_t id) = 0;
  virtual Result<bool> IpIsExistRule(int64_t host_id) = 0;
  virtual Result<std::vector<model::Rule>> Query() = 0;
  virtual Result<Listed<model::Rule>> QueryPage(const utils::PaginationQ& page) = 0;
  virtual Status Save(model::Rule& rule) = 0;
  virtual Result<Listed<model::Rule>> Search(const std::string& search, const utils::PaginationQ& page) = 0;
  virtual Status Update(int64_t id, const model::Rule& rule) = 0;
};

class AlertDAO {
 public:
  virtual ~AlertDAO() = default;
  // Every alert, newest first, and their count. When the count fails after the rows were read,
  // `out` keeps the rows (total 0) and the count's error is returned: callers that only show
  // rows can still use them. On any other failure `out` is empty.
  virtual Status Query(Listed<model::Alert>& out) = 0;
  virtual Result<std::vector<model::Alert>> QueryAlerting() = 0;
  virtual Result<std::vector<model::Alert>> QueryByIP(const std::string& ip) = 0;
  virtual Status Save(model::Alert& alert) = 0;
  // The alerts matching the name, address, level and state of `params`, as Query reads them
  // (with the same partial result on a failed count).
  virtual Status Search(const AlertSearchParams& params, Listed<model::Alert>& out) = 0;
  virtual Status Update(const std::string& name, const std::string& group, const std::string& ip,
                        const model::Alert& alert) = 0;
  virtual Status UpdateHandleState(int64_t id, const model::Alert& alert) = 0;
};

class MonitorHostDAO {
 public:
  virtual ~MonitorHostDAO() = default;
  virtual Status Delete(int64_t host_id) = 0;
  virtual Result<std::optional<model::MonitorHostLists>> GetByID(int64_t host_id) = 0;
  virtual Result<std::optional<model::MonitorHostLists>> GetByIP(const std::string& ip) = 0;
  virtual Result<std::vector<model::MonitorHostLists>> QueryAll() = 0;
  virtual Result<std::vector<model::MonitorHostLists>> QueryBatchHosts(const std::string& batch) = 0;
  virtual Result<std::vector<std::string>> QueryBatches() = 0;
  virtual Result<std::vector<model::MonitorHostLists>> QueryNotInstalled() = 0;
  virtual Status Save(model::MonitorHostLists& host) = 0;
  virtual Status UpdateStatus(int64_t host_id, const std::string& state) = 0;
};

class OverviewDAO {
 public:
  virtual ~OverviewDAO() = default;
  virtual Result<std::map<std::string, int64_t>> AlertListCount() = 0;
  virtual Result<std::map<std::string, int64_t>> IndicatorCount() = 0;
  virtual Result<std::map<std::string, std::vector<int64_t>>> LineChartCount(int64_t days) = 0;
  virtual Result<std::map<std::string, int64_t>> PieCount() = 0;
};

}  // namespace qpm::dao

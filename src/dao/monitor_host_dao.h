// The monitored-host store: table monitor_host_lists, one row per host with a registered agent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dao/interfaces.h"
#include "dbmanager/postgres.h"
#include "model/platform.h"

namespace qpm::dao {

class monitorHostDAOImpl : public MonitorHostDAO {
 public:
  explicit monitorHostDAOImpl(std::shared_ptr<dbmanager::Database> db) : db_(std::move(db)) {}
  Status Delete(int64_t host_id) override;
  Result<std::optional<model::MonitorHostLists>> GetByID(int64_t host_id) override;
  Result<std::optional<model::MonitorHostLists>> GetByIP(const std::string& ip) override;
  Result<std::vector<model::MonitorHostLists>> QueryAll() override;
  Result<std::vector<model::MonitorHostLists>> QueryBatchHosts(const std::string& batch) override;
  Result<std::vector<std::string>> QueryBatches() override;
  Result<std::vector<model::MonitorHostLists>> QueryNotInstalled() override;
  Status Save(model::MonitorHostLists& host) override;
  Status UpdateStatus(int64_t host_id, const std::string& state) override;

 private:
  std::shared_ptr<dbmanager::Database> db_;
};

// The store functions fail with "database not initialized" (kUnavailable) before the database is
// open, and with the database's error (PgError) when a statement fails.

Result<std::vector<model::MonitorHostLists>> MonitorHostAll();
// Registers the host of the response once; a second registration is "该机器已经注册监控agent"
// (kDuplicate). A host id that is not a number is the number parser's error (kInvalidInput), as
// for AgentRemove and AgentUpdate.
Status AgentRegister(const std::string& version, const model::MonitorOptResponse& response);
Status AgentRemove(const std::string& host_id, const model::MonitorOptResponse& response);
Status AgentUpdate(const std::string& host_id, const std::string& version, const model::MonitorOptResponse& response);
// Whether a row of the host exists; an unknown host is no error.
Result<bool> IsExistHostId(int64_t host_id);
// The address of one row of the host, empty for an unknown host.
Result<std::string> GetIPByHostId(int64_t host_id);

}  // namespace qpm::dao

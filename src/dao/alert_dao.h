// The alert store: table alerts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dao/interfaces.h"
#include "dao/rows.h"
#include "dbmanager/postgres.h"

namespace qpm::dao {

// The eight search texts of the alert lists; the four range texts are unix milliseconds.
struct AlertFilter {
  std::string AlertName;  // part of the name
  std::string IP;         // part of the address
  std::string Level;
  std::string State;
  std::string AlertStart, AlertEnd;  // alert_time range, applied when both are set
  std::string EndStart, EndEnd;      // alert_end_time range, applied when both are set
};

class alertDAOImpl : public AlertDAO {
 public:
  explicit alertDAOImpl(std::shared_ptr<dbmanager::Database> db) : db_(std::move(db)) {}
  Status Query(Listed<model::Alert>& out) override;
  Result<std::vector<model::Alert>> QueryAlerting() override;
  Result<std::vector<model::Alert>> QueryByIP(const std::string& ip) override;
  Status Save(model::Alert& alert) override;
  Status Search(const AlertSearchParams& params, Listed<model::Alert>& out) override;
  Status Update(const std::string& name, const std::string& group, const std::string& ip,
                const model::Alert& alert) override;
  Status UpdateHandleState(int64_t id, const model::Alert& alert) override;

 private:
  std::shared_ptr<dbmanager::Database> db_;
};

// The store functions fail with "database not initialized" (kUnavailable) before the database is
// open, and with the database's error (PgError) when a statement fails.

Result<std::vector<model::Alert>> QueryAlerting();
// Query of the store object, with its partial result on a failed count.
Status QueryAlerts(Listed<model::Alert>& out);
Result<Listed<model::Alert>> SearchAlertsFiring(const AlertFilter& f);
Result<Listed<model::Alert>> SearchAlertsWaitProcess(const AlertFilter& f);
Result<Listed<model::Alert>> SearchAlertsCompleted(const AlertFilter& f);
Result<Listed<model::Alert>> SearchAlerts(const AlertFilter& f);
// Marks the newest row of that name, group and address with the record's non-empty fields.
Status UpdateAlert(const std::string& name, const std::string& group, const std::string& ip, const model::Alert& alert);
Status UpdateHandleState(int64_t id, const model::Alert& alert);
// Adds the filters in their fixed order; a range text that does not convert stops the building
// there and is returned.
Status queryFromDB(Where& where, const AlertFilter& f);
// Refuses a second row with the same name, group, address and end time: "重复键违反唯一约束"
// (kDuplicate).
Status SaveAlertList(model::Alert& alert);

// SaveAlertList for many alerts in one statement: result[i] tells whether alerts[i] was stored
// (its ID is then set) or refused as a repeat. A failure stores none of them.
Result<std::vector<bool>> SaveAlertsBatch(std::vector<model::Alert>& alerts);
// UpdateAlert of the end time for many (name, group, address) triples in one statement.
Status EndNewestAlerts(const std::vector<std::string>& names, const std::vector<std::string>& groups,
                       const std::vector<std::string>& ips, const std::string& end_time);

}  // namespace qpm::dao

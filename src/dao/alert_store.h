// The alert store: table alerts, one row per occurrence of an alert (name, group, address) and
// its handling. Lists are newest first.
//
// Every operation takes the current pool from the store's source when it starts and fails with
// "database not initialized" (kUnavailable) when there is none; a failed statement returns the
// database's error (PgError).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dao/pool_source.h"
#include "dao/rows.h"
#include "model/records.h"
#include "utils/error.h"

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

class AlertStore {
 public:
  // On the process-wide pool.
  AlertStore();
  explicit AlertStore(PoolSource pool);

  // Every alert and their count. When the count fails after the rows were read, `out` keeps the
  // rows (total 0) and the count's error is returned: callers that only show rows can still use
  // them. On any other failure `out` is empty.
  Status ListAll(Listed<model::Alert>& out) const;
  // The alerts still firing (no end time), in the database's order.
  Result<std::vector<model::Alert>> ListFiring() const;
  // The alerts of exactly this address, in the database's order.
  Result<std::vector<model::Alert>> ListByAddress(const std::string& ip) const;

  // The searches of the alert lists, with their count. The filters are applied in a fixed order;
  // a range text that does not convert is logged ("时间戳转换失败：") and the search goes on
  // without that range, except that SearchWaiting then fails with the conversion error
  // (kInvalidInput).
  Result<Listed<model::Alert>> Search(const AlertFilter& f) const;
  // Firing alerts (no end time).
  Result<Listed<model::Alert>> SearchFiring(const AlertFilter& f) const;
  // Ended alerts that are confirmed or still unconfirmed.
  Result<Listed<model::Alert>> SearchWaiting(const AlertFilter& f) const;
  // Alerts marked completed.
  Result<Listed<model::Alert>> SearchCompleted(const AlertFilter& f) const;

  // Stores a new alert and sets its ID. A second row with the same name, group, address and end
  // time is refused with "重复键违反唯一约束" (kDuplicate); a failed lookup returns "查找告警时发生错误："
  // and a failed insert "添加告警时发生错误：", followed by the database's error. On failure
  // `alert` is left as it was.
  Status Add(model::Alert& alert) const;
  // Add for many alerts in one statement: result[i] tells whether alerts[i] was stored (its ID is
  // then set) or refused as a repeat. A failure stores none of them.
  Result<std::vector<bool>> AddBatch(std::vector<model::Alert>& alerts) const;
  // Sets the non-empty fields of `alert` on the newest row of that name, group and address; no
  // such row, or no field to set, changes nothing.
  Status UpdateNewest(const std::string& name, const std::string& group, const std::string& ip,
                      const model::Alert& alert) const;
  // UpdateNewest of the end time for many (name, group, address) triples in one statement;
  // names[i], groups[i] and ips[i] form one triple.
  Status EndNewest(const std::vector<std::string>& names, const std::vector<std::string>& groups,
                   const std::vector<std::string>& ips, const std::string& end_time) const;
  // Sets the non-empty fields of `alert` (its handling state and times) on the row with this id;
  // an unknown id changes nothing.
  Status UpdateById(int64_t id, const model::Alert& alert) const;

 private:
  PoolSource pool_;
};

}  // namespace qpm::dao

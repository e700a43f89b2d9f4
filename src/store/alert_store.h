// The alert store: table alerts, one row per occurrence of an alert (name, group, address) and
// its handling. Lists are newest first.
//
// Every operation takes the current pool from the store's source when it starts and fails with
// "database not initialized" (kUnavailable) when there is none; a failed statement returns the
// database's error (PgError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/postgres.h"
#include "store/rows.h"
#include "model/records.h"
#include "base/status.h"
#include "base/page.h"

namespace qpm::store {

// One listing: the alerts of a search (null: every alert, the plain list) whose address is
// exactly one of `addresses`.
struct AlertListing {
  const model::AlertSearch* search = nullptr;
  std::vector<std::string> addresses;
  std::optional<base::PageRequest> page;  // none: the whole list
  // Also count every alert the search selects, whatever its address, in the statement that counts
  // the visible ones (for a debug line; a scan of the whole selection).
  bool count_selected = false;
};

// The part of a selection that a caller may see.
struct VisibleAlerts {
  std::vector<model::Alert> items;  // newest first: the page asked for, or all of them
  int64_t total = 0;                // the visible alerts of the whole selection
  base::PageRequest page;           // the page read, normalised; as given for the whole list
  int64_t selected = 0;             // every selected alert, when count_selected asked for it
};

class AlertStore {
 public:
  explicit AlertStore(storage::PoolSource pool);

  // The alerts still firing (no end time), in the database's order.
  Result<std::vector<model::Alert>> ListFiring() const;

  // The selected alerts of the listing, newest first, and their number, read in one snapshot.
  //
  // The search's state word chooses the alerts: "活跃" those still firing (no end time), "待处理"
  // the ended ones that are confirmed or still unconfirmed, "已处理" those marked completed, any
  // other word all of them; the texts narrow them (parts of name and address, exact level and
  // handling state, each range when both its ends are set). A range text that does not convert
  // is logged ("时间戳转换失败：…", twice) and the search goes on without that range, except in the
  // "待处理" search, which logs it once and fails with the conversion error. The plain list logs
  // "QueryAlerts called" and "QueryAlerts: using new DAO implementation" (debug).
  //
  // Without a page, all visible alerts; otherwise the page is normalised (size 10 and page 1 when
  // not positive) and only that page is read: a page that starts beyond the visible alerts fails
  // with "页码超出", one whose bounds overflow a 64-bit count with "读取错误" (both kOutOfRange),
  // exactly as base::SlicePage on the whole list would. Other errors are the database's.
  Result<VisibleAlerts> ListVisible(const AlertListing& listing) const;

  // Stores a new alert and sets its Id. A second row with the same name, group, address and end
  // time is refused with "重复键违反唯一约束" (kDuplicate); a failed lookup returns "查找告警时发生错误："
  // and a failed insert "添加告警时发生错误：", followed by the database's error. On failure
  // `alert` is left as it was.
  Status Add(model::Alert& alert) const;
  // Add for many alerts in one statement: result[i] tells whether alerts[i] was stored (its Id is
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
  // Sets the non-empty fields of `alert` (its handling state and times) on the row with this id
  // when its address is one of `addresses`; false when no such row changed (an unknown id, or
  // an alert of another address).
  Result<bool> UpdateByIdWithin(int64_t id, const std::vector<std::string>& addresses, const model::Alert& alert) const;
  // Deletes up to `batch` ended alerts whose end time (stored text, compared byte for byte) is
  // before `cutoff`, oldest rows first; returns how many went. Firing alerts are never touched.
  Result<size_t> DeleteEndedBefore(const std::string& cutoff, size_t batch) const;

 private:
  storage::PoolSource pool_;
};

}  // namespace qpm::store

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

#include "store/pool_source.h"
#include "store/rows.h"
#include "model/records.h"
#include "base/status.h"
#include "base/page.h"

namespace qpm::store {

// The eight search texts of the alert lists; the four range texts are unix milliseconds.
struct AlertFilter {
  std::string AlertName;  // part of the name
  std::string IP;         // part of the address
  std::string Level;        // exact level
  std::string HandleState;  // exact handling state
  std::string AlertStart, AlertEnd;  // alert_time range, applied when both are set
  std::string EndStart, EndEnd;      // alert_end_time range, applied when both are set
};

// Which alerts a listing selects, before the caller's addresses narrow it.
enum class AlertKind {
  kAll,        // every alert: the plain list
  kAny,        // a search over alerts of any kind
  kFiring,     // a search over the alerts still firing (no end time)
  kWaiting,    // a search over the ended alerts that are confirmed or still unconfirmed
  kCompleted,  // a search over the alerts marked completed
};

// The conditions of one listing, built once: "(...)" or empty for every row, and their values.
struct AlertSelection {
  std::string condition;
  storage::SqlParams params;
};

// The part of a selection that a caller may see.
struct VisibleAlerts {
  std::vector<model::Alert> items;  // newest first: the page asked for, or all of them
  int64_t total = 0;                // the visible alerts of the whole selection
  base::PageRequest page;           // the page read, normalised; as given for the whole list
  // The page asked for does not exist ("页码超出", "读取错误": kOutOfRange); items is then empty.
  // The counts are still read, for the caller's log.
  Status page_error;
};

class AlertStore {
 public:
  explicit AlertStore(PoolSource pool);

  // The alerts still firing (no end time), in the database's order.
  Result<std::vector<model::Alert>> ListFiring() const;

  // The conditions of a listing. For kAll it logs "QueryAlerts called" and "QueryAlerts: using new
  // DAO implementation" (debug). A range text that does not convert is logged and dropped as in
  // the searches above; for kWaiting it fails with the conversion error instead.
  Result<AlertSelection> Select(AlertKind kind, const AlertFilter& f) const;
  // The selected alerts whose address is exactly one of `addresses`, newest first, and their
  // number, read in one snapshot. Without `page`, all of them; otherwise the page is normalised
  // (size 10 and page 1 when not positive) and only that page is read: a page that starts beyond
  // the visible alerts sets page_error "页码超出", one whose bounds overflow a 64-bit count
  // "读取错误", exactly as base::SlicePage on the whole list would. Errors are the database's.
  Result<VisibleAlerts> ReadVisible(const AlertSelection& selection, const std::vector<std::string>& addresses,
                                    std::optional<base::PageRequest> page) const;
  // The number of all the selected alerts, whatever their address: a scan of the selection.
  Result<int64_t> CountSelected(const AlertSelection& selection) const;
  // Whether the selection can be read at all (the database's error if not), at the cost of one row.
  Status Probe(const AlertSelection& selection) const;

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
  PoolSource pool_;
};

}  // namespace qpm::store

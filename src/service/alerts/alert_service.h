// The operations behind the alert routes: the alert list, plain or searched, always narrowed to
// the alerts of the addresses the caller may see (the installed-host view with an empty search),
// and the handling of alerts by users (confirming and completing).
//
// A list reads only what it returns: the caller's addresses, the counting and the paging go to
// the database with the search, so a page costs a page, not the whole table.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "base/limits.h"
#include "base/page.h"
#include "service/hosts/host_views.h"
#include "store/alert_store.h"
#include "model/records.h"
#include "base/short_lived_cache.h"
#include "base/status.h"

namespace qpm::service {

// How long the debug line of a listing reuses its count of all the selected alerts.
inline constexpr std::chrono::milliseconds kDefaultDebugCountReuse{std::chrono::seconds(10)};

class AlertService {
 public:
  AlertService(store::AlertStore alerts, std::shared_ptr<const HostPermissions> permissions,
               size_t max_ids = base::kDefaultMaxIds,
               std::chrono::milliseconds debug_count_reuse = kDefaultDebugCountReuse);

  // The alerts the caller may see, newest first: all of them when `whole` (the page values as
  // read), otherwise one normalised page (size 10 and page 1 when not positive). `search` null
  // lists every alert; otherwise its state word chooses the search, and a range text that does
  // not convert is logged and the search goes on without it, except the "待处理" search, which
  // then fails with the conversion error (store::AlertStore::ListVisible). The caller's addresses
  // are read first: when the installed view fails, that is the answer. A page that starts beyond
  // the visible alerts fails with "页码超出", one whose bounds overflow a 64-bit count with
  // "读取错误" (both kOutOfRange); other errors are the store's. At debug level it logs how many of
  // all the selected alerts the caller sees; that count of every selected alert (a scan of a
  // million rows on a large database) is taken in the listing's own count statement, reused for
  // debug_count_reuse, and a failed count leaves the number out.
  Result<base::Page<model::Alert>> ListAlerts(const std::string& token, const model::AlertSearch* search,
                                              base::PageRequest page, bool whole) const;

  // "已确认" sets the state and the confirm time, "已完成" the state and the complete time (local
  // time, "YYYY-MM-DD HH:MM:SS") of each alert whose address the caller's token may see (the
  // installed view's addresses, as the alert lists show them); any other state changes nothing,
  // nor does an unknown id. An alert of another address is left as it is and logged, as is one
  // the store refuses; the others still change. More ids than max_ids are refused before any
  // changes ("请求中的id过多: …"); when the caller's addresses cannot be read, nothing changes
  // and that error is returned.
  Status ChangeHandlingState(const std::string& token, const model::StateChange& change) const;

 private:
  // False when the alert is not one of those addresses' (or does not exist).
  Result<bool> ChangeOne(int64_t id, const std::string& state, const std::vector<std::string>& addresses) const;

  // Reads the listing; at debug level also logs how many of all the selected alerts are visible,
  // counting all of them in the same statement when no recent count of the search is kept.
  Result<store::VisibleAlerts> ReadAndLog(store::AlertListing listing) const;

  store::AlertStore alerts_;
  std::shared_ptr<const HostPermissions> permissions_;
  size_t max_ids_;
  std::unique_ptr<base::ShortLivedCache<int64_t>> selected_counts_;
};

}  // namespace qpm::service

// The operations behind the alert routes: the alert list, plain or searched, always narrowed to
// the alerts of the addresses the caller may see (the installed-host view with an empty search),
// and the handling of alerts by users (confirming and completing).
//
// A list reads only what it returns: the caller's addresses, the counting and the paging go to
// the database with the search, so a page costs a page, not the whole table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/alert_store.h"
#include "model/records.h"
#include "base/status.h"
#include "base/page.h"

namespace qpm::service {

// The search texts of the alert list.
struct AlertSearch {
  std::string alert_name;    // part of the name
  std::string ip;            // part of the address
  std::string level;         // exact level
  std::string handle_state;  // exact handling state
  std::string state;         // "活跃", "待处理", "已处理"; any other text searches all alerts
  model::AlertTime alert_time;  // range of alert_time, unix milliseconds, applied when both ends are set
  model::AlertTime end_time;    // range of alert_end_time, likewise
};

// A list as the caller sees it.
struct AlertList {
  std::vector<model::Alert> items;  // newest first: the page asked for, or all visible alerts
  int64_t total = 0;                // the number of all visible alerts the list found
  // Set when the page asked for does not exist: "页码超出" when it starts beyond the visible
  // alerts, "读取错误" when its bounds overflow a 64-bit count. items is then empty.
  Status page_error;
};

class AlertService {
 public:
  explicit AlertService(store::AlertStore alerts = {});

  // All alerts the caller may see, newest first. With `page` null all of them are read; otherwise
  // `page` is normalised (size 10 and page 1 when not positive) and only that page is read.
  // Fails with the store's error or with the installed view's error (the hosts service's).
  Result<AlertList> QueryAlerts(const std::string& token, base::PaginationQ* page) const;
  // The alerts of a search that the caller may see, as QueryAlerts. The state word chooses the
  // search; a range text that does not convert is logged and the search goes on without it,
  // except the "待处理" search, which then fails with the conversion error.
  Result<AlertList> SearchAlerts(const std::string& token, const AlertSearch& search, base::PaginationQ* page) const;

  // "已确认" sets the state and the confirm time, "已完成" the state and the complete time (local
  // time, "YYYY-MM-DD HH:MM:SS"); any other state changes nothing. An unknown id changes nothing.
  // Fails with the store's error.
  Status UpdateHandleState(int64_t id, const std::string& state) const;

 private:
  enum class Caller { kQuery, kSearch };
  Result<AlertList> ListVisible(Caller caller, const std::string& token, const store::AlertSelection& selection,
                                base::PaginationQ* page) const;

  store::AlertStore alerts_;
};

}  // namespace qpm::service

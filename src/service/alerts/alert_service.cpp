#include "service/alerts/alert_service.h"

#include <utility>

#include "logger/logger.h"
#include "model/vocabulary.h"
#include "service/hosts/host_views.h"
#include "base/time_stamp.h"

namespace qpm::service {
namespace {

// The store search of a state word, compared exactly.
store::AlertKind KindOfState(const std::string& state) {
  if (state == model::kAlertStateFiring) return store::AlertKind::kFiring;
  if (state == model::kAlertStateWaiting) return store::AlertKind::kWaiting;
  if (state == model::kAlertStateHandled) return store::AlertKind::kCompleted;
  return store::AlertKind::kAny;
}

store::AlertFilter FilterOf(const AlertSearch& s) {
  return store::AlertFilter{s.alert_name,       s.ip,           s.level,          s.handle_state,
                          s.alert_time.Start, s.alert_time.End, s.end_time.Start, s.end_time.End};
}

}  // namespace

AlertService::AlertService(store::AlertStore alerts, std::shared_ptr<const HostViews> views, size_t max_ids,
                           std::chrono::milliseconds debug_count_reuse)
    : alerts_(std::move(alerts)),
      views_(std::move(views)),
      max_ids_(max_ids),
      selected_counts_(std::make_unique<base::ShortLivedCache<int64_t>>(debug_count_reuse, 64)) {}

void AlertService::LogVisibleOfSelected(const store::AlertSelection& selection, int64_t visible) const {
  std::string key = selection.condition;
  for (const std::string& p : selection.params) key.append(1, '\0').append(p);
  Result<std::shared_ptr<const int64_t>> selected =
      selected_counts_->Get(key, [&] { return alerts_.CountSelected(selection); });
  if (!selected.ok()) {
    logger::Debug("Filtered alerts: {} matching alerts (counting all failed: {})", visible, selected.status());
    return;
  }
  logger::Debug("Filtered alerts: {} matching alerts out of {} total", visible, **selected);
}

// The permitted addresses first, then one read of the visible alerts. A list whose rows cannot be
// read fails with the store's error even when the permission check fails too, as when the rows
// were read before the check.
Result<base::Page<model::Alert>> AlertService::ListAlerts(const std::string& token, const AlertSearch* search,
                                                          base::PageRequest page, bool whole) const {
  const bool query = search == nullptr;
  const char* operation = query ? "QueryAlerts" : "SearchAlerts";
  auto failed = [&](Status err) {
    if (whole) {
      logger::Error("{} failed: {}", operation, err);
    } else {
      logger::Error("{} with pagination failed: {}", operation, err);
    }
    return err;
  };
  if (query) logger::Debug("AlertService.QueryAlerts called");  // never with the token
  Result<store::AlertSelection> selection = query ? alerts_.Select(store::AlertKind::kAll, {})
                                                  : alerts_.Select(KindOfState(search->state_word), FilterOf(*search));
  if (!selection.ok()) return failed(selection.status());
  auto store_failed = [&](Status err) {
    if (query) logger::Error("dao.QueryAlerts failed: {}", err);
    return failed(err);
  };
  Result<std::vector<std::string>> addresses = views_->PermittedAddresses(token);
  if (!addresses.ok()) {
    if (Status read = alerts_.Probe(*selection); !read.ok()) return store_failed(read);
    logger::Error("MonitorHostAll failed in getAlertsWithPermissions: {}", addresses.status());
    if (query) logger::Error("getAlertsWithPermissions failed: {}", addresses.status());
    return failed(addresses.status());
  }
  std::optional<base::PageRequest> window;
  if (!whole) window = page;
  Result<store::VisibleAlerts> visible = alerts_.ReadVisible(*selection, *addresses, window);
  if (!visible.ok()) return store_failed(visible.status());
  if (logger::Enabled(logger::Level::Debug)) LogVisibleOfSelected(*selection, visible->total);
  if (whole) {
    logger::Debug("{} returned {} alerts", operation, visible->total);
  } else if (!visible->page_error.ok()) {
    logger::Error("DataPaging failed: {}", visible->page_error);
    return visible->page_error;
  }
  return base::Page<model::Alert>{std::move(visible->items), visible->total, whole ? page : visible->page};
}

Result<bool> AlertService::ChangeOne(int64_t id, const std::string& state,
                                     const std::vector<std::string>& addresses) const {
  model::Alert change;
  if (state == model::kStateConfirmed) {
    change.HandleState = state;
    change.ConfirmTime = base::ServiceZoneNow().StoredText();
  } else if (state == model::kStateCompleted) {
    change.HandleState = state;
    change.CompleteTime = base::ServiceZoneNow().StoredText();
  } else {
    return true;
  }
  return alerts_.UpdateByIdWithin(id, addresses, change);
}

Status AlertService::ChangeHandlingState(const std::string& token, const StateChange& change) const {
  QPM_RETURN_IF_ERROR(base::CheckIdCount(change.ids.size(), max_ids_));
  QPM_ASSIGN_OR_RETURN(std::vector<std::string> addresses, views_->PermittedAddresses(token));
  for (int64_t id : change.ids) {
    Result<bool> changed = ChangeOne(id, change.state, addresses);
    if (!changed.ok()) {
      logger::Error("id={} 更新处理状态失败：{}", id, changed.status());
    } else if (!*changed) {
      logger::Warn("alert {} left as it is: no alert of the caller's hosts has this id", id);
    }
  }
  return Status::Ok();
}

}  // namespace qpm::service

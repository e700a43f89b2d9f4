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

AlertService::AlertService(store::AlertStore alerts) : alerts_(std::move(alerts)) {}

Result<AlertList> AlertService::QueryAlerts(const std::string& token, base::PaginationQ* page) const {
  logger::Debug("AlertService.QueryAlerts called");  // never with the token
  QPM_ASSIGN_OR_RETURN(store::AlertSelection selection, alerts_.Select(store::AlertKind::kAll, {}));
  return ListVisible(Caller::kQuery, token, selection, page);
}

Result<AlertList> AlertService::SearchAlerts(const std::string& token, const AlertSearch& search,
                                             base::PaginationQ* page) const {
  QPM_ASSIGN_OR_RETURN(store::AlertSelection selection, alerts_.Select(KindOfState(search.state), FilterOf(search)));
  return ListVisible(Caller::kSearch, token, selection, page);
}

// The permitted addresses first, then one read of the visible alerts. A list whose rows cannot be
// read fails with the store's error even when the permission check fails too, as when the rows
// were read before the check.
Result<AlertList> AlertService::ListVisible(Caller caller, const std::string& token,
                                            const store::AlertSelection& selection, base::PaginationQ* page) const {
  auto store_failed = [caller](Status err) {
    if (caller == Caller::kQuery) logger::Error("dao.QueryAlerts failed: {}", err);
    return err;
  };
  Result<std::vector<std::string>> addresses = PermittedAddresses(token);
  if (!addresses.ok()) {
    if (Status read = alerts_.Probe(selection); !read.ok()) return store_failed(read);
    logger::Error("MonitorHostAll failed in getAlertsWithPermissions: {}", addresses.status());
    if (caller == Caller::kQuery) logger::Error("getAlertsWithPermissions failed: {}", addresses.status());
    return addresses.status();
  }
  // Counting every alert of the selection costs a scan: only for the debug line.
  const bool debug = logger::Enabled(logger::Level::Debug);
  Result<store::VisibleAlerts> visible = alerts_.ReadVisible(selection, *addresses, page, debug);
  if (!visible.ok()) return store_failed(visible.status());
  if (debug) {
    logger::Debug("Filtered alerts: {} matching alerts out of {} total", visible->total, visible->unfiltered);
  }
  return AlertList{std::move(visible->items), visible->total, std::move(visible->page_error)};
}

Status AlertService::UpdateHandleState(int64_t id, const std::string& state) const {
  model::Alert change;
  if (state == model::kStateConfirmed) {
    change.HandleState = state;
    change.ConfirmTime = base::LocalNow().StoredText();
  } else if (state == model::kStateCompleted) {
    change.HandleState = state;
    change.CompleteTime = base::LocalNow().StoredText();
  } else {
    return Status::Ok();
  }
  return alerts_.UpdateById(id, change);
}

}  // namespace qpm::service

/*
 * Lists alerts narrowed to the addresses a token may see, and records how users handle them. Both
 * operations turn the token into addresses through permissions_ before they touch the store, so a
 * failure there ends the call with nothing read or changed. ListAlerts hands its listing to
 * ReadAndLog, which shares counts between calls through selected_counts_. ChangeHandlingState goes
 * through ChangeOne for each id and carries on after a failure.
 */
#include "service/alerts/alert_service.h"

#include <optional>
#include <utility>

#include "logger/logger.h"
#include "model/vocabulary.h"
#include "service/hosts/host_views.h"
#include "base/time_stamp.h"

namespace qpm::service {
namespace {

// The key of a search's count of all its alerts: its texts, apart from the paging.
std::string CountKey(const model::AlertSearch* search) {
  if (search == nullptr) return "";
  // The leading mark keeps a search whose texts are all empty apart from the null search, which
  // returned above.
  std::string key = "?";
  for (const std::string* text : {&search->alert_name, &search->ip, &search->level, &search->handle_state,
                                  &search->state_word, &search->alert_time.start, &search->alert_time.end,
                                  &search->end_time.start, &search->end_time.end}) {
    // The NUL marks where each text begins: name "ab" with ip "c" and name "a" with ip "bc" get
    // different keys.
    key.append(1, '\0').append(*text);
  }
  return key;
}

}  // namespace

AlertService::AlertService(store::AlertStore alerts, std::shared_ptr<const HostPermissions> permissions, size_t max_ids,
                           std::chrono::milliseconds debug_count_reuse)
    : alerts_(std::move(alerts)),
      permissions_(std::move(permissions)),
      max_ids_(max_ids),
      selected_counts_(std::make_unique<base::ShortLivedCache<int64_t>>(debug_count_reuse, 64)) {}

Result<store::VisibleAlerts> AlertService::ReadAndLog(store::AlertListing listing) const {
  if (!logger::Enabled(logger::Level::Debug)) return alerts_.ListVisible(listing);
  // Filled inside the cache's callback, so that the statement that counts also delivers the
  // listing. It is still empty after Get when the callback did not run in this call.
  std::optional<Result<store::VisibleAlerts>> read;
  Result<std::shared_ptr<const int64_t>> selected =
      selected_counts_->Get(CountKey(listing.search), [&]() -> Result<int64_t> {
        listing.count_selected = true;
        read = alerts_.ListVisible(listing);
        if (!read->ok()) return read->status();
        return (*read)->selected;
      });
  // The count came without a read of our own, so the listing is still to be fetched, this time
  // without counting.
  if (!read) {
    listing.count_selected = false;
    read = alerts_.ListVisible(listing);
  }
  if (!read->ok()) return std::move(*read);
  // Here the listing itself was read, so a failed count costs only the number in the log line, not
  // the answer.
  if (!selected.ok()) {
    logger::Debug("Filtered alerts: {} matching alerts (counting all failed: {})", (*read)->total, selected.status());
  } else {
    logger::Debug("Filtered alerts: {} matching alerts out of {} total", (*read)->total, **selected);
  }
  return std::move(*read);
}

// The permitted addresses first, then one read of the visible alerts.
Result<base::Page<model::Alert>> AlertService::ListAlerts(const std::string& token, const model::AlertSearch* search,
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
  Result<std::vector<std::string>> addresses = permissions_->PermittedAddresses(token);
  if (!addresses.ok()) {
    logger::Error("MonitorHostAll failed in getAlertsWithPermissions: {}", addresses.status());
    if (query) logger::Error("getAlertsWithPermissions failed: {}", addresses.status());
    return failed(addresses.status());
  }
  store::AlertListing listing{search, std::move(*addresses), std::nullopt};
  // A whole listing leaves the page unset, and the result then carries the caller's page values
  // unchanged; a paged one carries the page that the store returned.
  if (!whole) listing.page = page;
  Result<store::VisibleAlerts> visible = ReadAndLog(std::move(listing));
  // Tested before the general failure branch, so that a page out of range gets only the paging log
  // line.
  if (!visible.ok() && visible.status().code() == StatusCode::kOutOfRange) {
    logger::Error("DataPaging failed: {}", visible.status());
    return visible.status();
  }
  if (!visible.ok()) {
    if (query) logger::Error("dao.QueryAlerts failed: {}", visible.status());
    return failed(visible.status());
  }
  if (whole) logger::Debug("{} returned {} alerts", operation, visible->total);
  return base::Page<model::Alert>{std::move(visible->items), visible->total, whole ? page : visible->page};
}

// Puts the state and the one time that belongs to it into a blank alert and passes that to the
// store with the addresses. Another state returns true without calling the store, so that
// ChangeHandlingState does not log the id as out of reach.
Result<bool> AlertService::ChangeOne(int64_t id, const std::string& state,
                                     const std::vector<std::string>& addresses) const {
  model::Alert change;
  if (state == model::kStateConfirmed) {
    change.handle_state = state;
    change.confirm_time = base::ServiceZoneNow().StoredText();
  } else if (state == model::kStateCompleted) {
    change.handle_state = state;
    change.complete_time = base::ServiceZoneNow().StoredText();
  } else {
    return true;
  }
  return alerts_.UpdateByIdWithin(id, addresses, change);
}

Status AlertService::ChangeHandlingState(const std::string& token, const model::StateChange& change) const {
  QPM_RETURN_IF_ERROR(base::CheckIdCount(change.ids.size(), max_ids_));
  // Read once, so all ids of a request are judged against the same addresses.
  QPM_ASSIGN_OR_RETURN(std::vector<std::string> addresses, permissions_->PermittedAddresses(token));
  for (int64_t id : change.ids) {
    Result<bool> changed = ChangeOne(id, change.state, addresses);
    if (!changed.ok()) {
      logger::Error("id={} 更新处理状态失败：{}", id, changed.status());
    } else if (!*changed) {
      logger::Warn("alert {} left as it is: no alert of the caller's hosts has this id", id);
    }
  }
  // Ok says that the ids were gone through, not that each alert changed; refusals are found only
  // in the log.
  return Status::Ok();
}

}  // namespace qpm::service

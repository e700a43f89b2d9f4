#include "service/alerts/alert_collector.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "store/alert_store.h"
#include "logger/logger.h"
#include "model/json_read.h"
#include "model/vocabulary.h"
#include "base/time_stamp.h"
#include "base/time_zone.h"

namespace qpm::service {

namespace {

std::string HostOf(const std::string& instance) { return instance.substr(0, instance.find(':')); }

model::Alert NewOccurrence(const clients::ReportedAlert& r, const std::string& alert_time) {
  model::Alert a;
  a.alert_name = r.alert_name;
  a.group_id = r.group;
  a.user_name = r.user_name;
  a.department_name = r.department_name;
  a.ip = HostOf(r.instance);
  a.alert_level = r.severity;
  a.summary = r.summary;
  a.metric = r.metric;
  a.description = r.description;
  a.alert_time = alert_time;
  a.handle_state = model::kStateUnconfirmed;
  return a;
}

// Statements are sent for this many occurrences at a time.
constexpr size_t kBatch = 1000;

}  // namespace

// Gives the newest row of each ended occurrence its end time. A batch the database refuses is
// retried one occurrence at a time, so that one bad row does not hold back the others; an end
// that cannot be written stays in `carry` and is written at the next tick.
void AlertCollector::EndOccurrences(const std::vector<FiringAlert>& ended, std::vector<FiringAlert>& carry) const {
  const std::string end_time = base::ServiceZoneNow().StoredText();
  for (size_t from = 0; from < ended.size(); from += kBatch) {
    size_t to = std::min(ended.size(), from + kBatch);
    std::vector<std::string> names, groups, ips;
    for (size_t i = from; i < to; ++i) {
      names.push_back(ended[i].name);
      groups.push_back(ended[i].group);
      ips.push_back(ended[i].ip);
    }
    // Written as a whole: nothing left to do for this batch. Refused: one statement per occurrence.
    if (alerts_.EndNewest(names, groups, ips, end_time).ok()) {
      stats_.closed.Add(to - from);
      continue;
    }
    for (size_t i = from; i < to; ++i) {
      const FiringAlert& p = ended[i];
      model::Alert alert;
      alert.alert_end_time = end_time;
      if (Status err = alerts_.UpdateNewest(p.name, p.group, p.ip, alert); !err.ok()) {
        logger::Error("Error update alert end time for alertname={},group={},ip={} :{}", p.name, p.group, p.ip, err);
        carry.push_back(p);
      } else {
        stats_.closed.Add();
      }
    }
  }
}

// Stores the new occurrences as "待确认". One already stored and still firing is refused as a
// repeat and counts as stored; one that cannot be saved is left out of `carry`, so that the next
// tick stores it.
void AlertCollector::StoreOccurrences(std::vector<model::Alert>& fresh, const std::vector<FiringAlert>& keys,
                                      std::vector<FiringAlert>& carry) const {
  for (size_t from = 0; from < fresh.size(); from += kBatch) {
    size_t to = std::min(fresh.size(), from + kBatch);
    std::vector<model::Alert> batch(fresh.begin() + static_cast<ptrdiff_t>(from), fresh.begin() + static_cast<ptrdiff_t>(to));
    auto stored = alerts_.AddBatch(batch);
    for (size_t i = from; i < to; ++i) {
      Status err;
      if (stored.ok()) {
        if (!(*stored)[i - from]) err = DuplicateError("重复键违反唯一约束");
      } else {
        err = alerts_.Add(fresh[i]);
      }
      if (!err.ok()) logger::Error("保存失败：{}", err);
      if (err.ok()) stats_.opened.Add();
      if (err.ok() || err.code() == StatusCode::kDuplicate) carry.push_back(keys[i]);
    }
  }
}

Result<std::vector<clients::ReportedAlert>> AlertCollector::Fetch() {
  stats_.cycles.Add();
  auto fetched = monitor_->FiringAlerts();
  if (!fetched.ok()) {
    stats_.failures.Add();
    return fetched;
  }
  const std::chrono::duration<double> since_epoch = std::chrono::system_clock::now().time_since_epoch();
  stats_.last_success.Set(since_epoch.count());
  return fetched;
}

void AlertCollector::NoteRestart() {
  restarted_at_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  restarted_.store(true);
}

// The pause counts from the latest restart noted when the wait begins: restarts noted meanwhile
// do not lengthen it, they hold back the next tick instead.
bool AlertCollector::WaitOutRestartPause() {
  const std::chrono::steady_clock::time_point restarted_at{
      std::chrono::steady_clock::duration(restarted_at_.load())};
  const auto until = restarted_at + restart_pause_;
  if (until <= std::chrono::steady_clock::now()) return true;
  logger::Debug("alert collection waits {} ms for the monitoring server restarted just now",
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
  return !loop_.PauseUntil(until);
}

void AlertCollector::Tick(std::vector<FiringAlert>& previous) {
  if (restarted_.exchange(false) && !WaitOutRestartPause()) return;
  const auto start = std::chrono::steady_clock::now();
  auto fetched = Fetch();
  if (!fetched.ok()) {
    logger::Error("Error pull alerts from tamex-monitor: {}", fetched.status());
  } else {
    previous = Reconcile(previous, *fetched);
  }
  stats_.duration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

std::string AlertKey(const std::string& name, const std::string& group, const std::string& instance) {
  return fmt::format("{}--{}--{}", name, group, HostOf(instance));
}

FiringAlert FiringAlertOf(const model::Alert& a) {
  return FiringAlert{fmt::format("{}--{}--{}", a.alert_name, a.group_id, a.ip), a.alert_name, a.group_id, a.ip};
}

FiringAlert FiringAlertOf(const clients::ReportedAlert& r) {
  return FiringAlert{AlertKey(r.alert_name, r.group, r.instance), r.alert_name, r.group,
                    HostOf(r.instance)};
}

Result<std::string> UtcToShanghaiText(const std::string& time) {
  Result<int64_t> seconds = base::ParseRfc3339(time);
  QPM_RETURN_IF_ERROR(seconds);
  auto zone = base::TimeZone::Load("Asia/Shanghai");
  if (!zone.ok()) {
    logger::Error("加载时区出错: {}", zone.status());
    return zone.status();
  }
  return base::ZonedTime{*seconds * 1000, (*zone)->OffsetAt(*seconds)}.StoredText();
}

std::vector<FiringAlert> AlertCollector::Reconcile(const std::vector<FiringAlert>& previous,
                                                 const std::vector<clients::ReportedAlert>& current) const {
  std::map<std::string, FiringAlert> before;
  for (const auto& p : previous) before[p.key] = p;
  std::map<std::string, const clients::ReportedAlert*> now;
  for (const auto& c : current) now[FiringAlertOf(c).key] = &c;

  std::vector<FiringAlert> carry;
  std::vector<FiringAlert> ended;
  for (const auto& [key, p] : before) {
    if (now.erase(key)) {
      carry.push_back(p);  // still firing
    } else {
      ended.push_back(p);
    }
  }
  EndOccurrences(ended, carry);

  std::vector<model::Alert> fresh;
  std::vector<FiringAlert> fresh_keys;
  for (const auto& [key, reported] : now) {
    Result<std::string> alert_time = UtcToShanghaiText(reported->active_at);
    if (!alert_time.ok()) {
      logger::Error("告警时间转换失败：alertname={},group={},activeAt={} :{}", reported->alert_name, reported->group,
                    reported->active_at, alert_time.status());
      continue;  // stored at a later tick, once its time converts
    }
    fresh.push_back(NewOccurrence(*reported, *alert_time));
    fresh_keys.push_back(FiringAlertOf(*reported));
  }
  StoreOccurrences(fresh, fresh_keys, carry);
  return carry;
}

AlertCollector::AlertCollector(store::AlertStore alerts, std::shared_ptr<const clients::MonitoringServer> monitor,
                               const CollectorSettings& settings)
    : alerts_(std::move(alerts)),
      monitor_(std::move(monitor)),
      period_(settings.period),
      restart_pause_(std::min(settings.restart_pause, settings.period)),
      // A tick that overruns the period does not cause a burst of catch-up ticks.
      loop_({period_, /*run_at_start=*/false, /*keep_rate=*/true}, [this] {
        logger::RunCatching("alert collection failed", [this] { Tick(firing_); });
      }) {}

AlertCollector::~AlertCollector() { Stop(); }

Status AlertCollector::Start() {
  const auto start = std::chrono::steady_clock::now();
  QPM_ASSIGN_OR_RETURN(auto stored, alerts_.ListFiring());
  QPM_ASSIGN_OR_RETURN(auto fetched, Fetch());
  std::vector<FiringAlert> previous;
  for (const auto& a : stored) previous.push_back(FiringAlertOf(a));
  std::vector<FiringAlert> firing = Reconcile(previous, fetched);
  stats_.duration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  StartTicking(std::move(firing));
  return Status::Ok();
}

void AlertCollector::StartTicking(std::vector<FiringAlert> previous) {
  std::lock_guard<std::mutex> starting(start_mu_);
  if (loop_.Running()) return;
  firing_ = std::move(previous);
  loop_.Start();
}

void AlertCollector::Stop() { loop_.Stop(); }

}  // namespace qpm::service

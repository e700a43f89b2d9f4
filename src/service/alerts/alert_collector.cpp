#include "service/alerts/alert_collector.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/yaml_decode.h"
#include "store/alert_store.h"
#include "app/live_values.h"
#include "httpclient/http_client.h"
#include "logger/logger.h"
#include "model/json_read.h"
#include "model/vocabulary.h"
#include "base/time_stamp.h"
#include "base/time_zone.h"

namespace qpm::service {

std::atomic<bool> skip_next_collection{false};

namespace {

constexpr auto kFetchDeadline = std::chrono::seconds(10);

std::string HostOf(const std::string& instance) { return instance.substr(0, instance.find(':')); }

std::string Str(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Parses YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM) into unix seconds; anything else is
// `invalid RFC 3339 time "..."` (kInvalidInput).
Result<int64_t> ParseRfc3339(const std::string& t) {
  auto bad = [&t]() { return InvalidInputError("invalid RFC 3339 time \"" + t + "\""); };
  auto num = [&t](size_t pos, size_t n, int& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || t.size() < 20 || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
      t[10] != 'T' || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  if (t[pos] == '.') {
    size_t digits = 0;
    while (++pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++digits;
    if (digits == 0) return bad();
  }
  int offset = 0;
  if (pos < t.size() && t[pos] == 'Z' && pos + 1 == t.size()) {
    offset = 0;
  } else if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-') && t[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  return base::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
}

model::Alert NewOccurrence(const AlertResponse& r, const std::string& alert_time) {
  model::Alert a;
  a.AlertName = r.AlertName;
  a.GroupId = r.Group;
  a.UserName = r.UserName;
  a.DepartmentName = r.DepartmentName;
  a.IP = HostOf(r.Instance);
  a.AlertLevel = r.Severity;
  a.Summary = r.Summary;
  a.Metric = r.Metric;
  a.Description = r.Description;
  a.AlertTime = alert_time;
  a.HandleState = model::kStateUnconfirmed;
  return a;
}

struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

Collector& TheCollector() {
  static Collector* c = new Collector();  // lives for the process
  return *c;
}

// Statements are sent for this many occurrences at a time.
constexpr size_t kBatch = 1000;

// Gives the newest row of each ended occurrence its end time. A batch the database refuses is
// retried one occurrence at a time, so that one bad row does not hold back the others; an end
// that cannot be written stays in `carry` and is written at the next tick.
void EndOccurrences(const std::vector<Occurrence>& ended, std::vector<Occurrence>& carry) {
  const std::string end_time = base::LocalNow().StoredText();
  store::AlertStore alerts;
  for (size_t from = 0; from < ended.size(); from += kBatch) {
    size_t to = std::min(ended.size(), from + kBatch);
    std::vector<std::string> names, groups, ips;
    for (size_t i = from; i < to; ++i) {
      names.push_back(ended[i].name);
      groups.push_back(ended[i].group);
      ips.push_back(ended[i].ip);
    }
    // Written as a whole: nothing left to do for this batch. Refused: one statement per occurrence.
    if (alerts.EndNewest(names, groups, ips, end_time).ok()) continue;
    for (size_t i = from; i < to; ++i) {
      const Occurrence& p = ended[i];
      model::Alert alert;
      alert.AlertEndTime = end_time;
      if (Status err = alerts.UpdateNewest(p.name, p.group, p.ip, alert); !err.ok()) {
        logger::Error("Error update alert end time for alertname={},group={},ip={} :{}", p.name, p.group, p.ip, err);
        carry.push_back(p);
      }
    }
  }
}

// Stores the new occurrences as "待确认". One already stored and still firing is refused as a
// repeat and counts as stored; one that cannot be saved is left out of `carry`, so that the next
// tick stores it.
void StoreOccurrences(std::vector<model::Alert>& fresh, const std::vector<Occurrence>& keys,
                      std::vector<Occurrence>& carry) {
  store::AlertStore alerts;
  for (size_t from = 0; from < fresh.size(); from += kBatch) {
    size_t to = std::min(fresh.size(), from + kBatch);
    std::vector<model::Alert> batch(fresh.begin() + static_cast<ptrdiff_t>(from), fresh.begin() + static_cast<ptrdiff_t>(to));
    auto stored = alerts.AddBatch(batch);
    for (size_t i = from; i < to; ++i) {
      Status err;
      if (stored.ok()) {
        if (!(*stored)[i - from]) err = DuplicateError("重复键违反唯一约束");
      } else {
        err = alerts.Add(fresh[i]);
      }
      if (!err.ok()) logger::Error("保存失败：{}", err);
      if (err.ok() || err.code() == StatusCode::kDuplicate) carry.push_back(keys[i]);
    }
  }
}

void Tick(std::vector<Occurrence>& previous) {
  if (skip_next_collection.exchange(false)) return;  // the monitoring server has just restarted
  auto fetched = FetchFiringAlerts();
  if (!fetched.ok()) {
    logger::Error("Error pull alerts from tamex-monitor: {}", fetched.status());
    return;
  }
  previous = ReconcileOccurrences(previous, *fetched);
}

}  // namespace

std::chrono::milliseconds CollectPeriod(const std::string& setting) {
  if (setting.empty()) return std::chrono::seconds(30);
  Result<int64_t> ns = config::ParseDuration(setting);
  if (!ns.ok() || *ns < 1'000'000) {
    logger::Error("invalid monitor_server.pull_interval {}, using 30s", setting);
    return std::chrono::seconds(30);
  }
  return std::chrono::milliseconds(*ns / 1'000'000);
}

std::string AlertKey(const std::string& name, const std::string& group, const std::string&, const std::string&,
                        const std::string& instance) {
  return fmt::format("{}--{}--{}", name, group, HostOf(instance));
}

Occurrence OccurrenceOf(const model::Alert& a) {
  return Occurrence{fmt::format("{}--{}--{}", a.AlertName, a.GroupId, a.IP), a.AlertName, a.GroupId, a.IP};
}

Occurrence OccurrenceOf(const AlertResponse& r) {
  return Occurrence{AlertKey(r.AlertName, r.Group, r.UserName, r.DepartmentName, r.Instance), r.AlertName, r.Group,
                    HostOf(r.Instance)};
}

Result<std::string> UtcToShanghaiText(const std::string& time) {
  Result<int64_t> seconds = ParseRfc3339(time);
  QPM_RETURN_IF_ERROR(seconds);
  auto zone = base::TimeZone::Load("Asia/Shanghai");
  if (!zone.ok()) {
    logger::Error("加载时区出错: {}", zone.status());
    return zone.status();
  }
  return base::ZonedTime{*seconds * 1000, (*zone)->OffsetAt(*seconds)}.StoredText();
}

Result<std::vector<AlertResponse>> DecodeAlerts(const std::string& body) {
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return UnavailableError(model::JsonErrorText(e));
  }
  if (!reply.is_object() || Str(reply, "status") != "success") {
    return UnavailableError("tamex-monitor answered status \"" + (reply.is_object() ? Str(reply, "status") : "") +
                            "\"");
  }
  // A reply of the wrong shape is a failed fetch, never an empty list: an empty list ends every
  // open occurrence.
  auto wrong_shape = [](const std::string& path, const nlohmann::json& value, const char* expected) {
    return UnavailableError(fmt::format("tamex-monitor reply: field \"{}\": expected {}, got {}", path, expected,
                                        model::DescribeJson(value)));
  };
  auto data = reply.find("data");
  if (data == reply.end()) return UnavailableError("tamex-monitor reply: field \"data\" is missing");
  if (!data->is_object()) return wrong_shape("data", *data, "an object");
  auto alerts = data->find("alerts");
  if (alerts == data->end()) return UnavailableError("tamex-monitor reply: field \"data.alerts\" is missing");
  if (!alerts->is_array()) return wrong_shape("data.alerts", *alerts, "an array");
  std::vector<AlertResponse> firing;
  static const nlohmann::json kEmpty = nlohmann::json::object();
  for (size_t i = 0; i < alerts->size(); ++i) {
    const nlohmann::json& a = (*alerts)[i];
    const std::string path = fmt::format("data.alerts[{}]", i);
    if (!a.is_object()) return wrong_shape(path, a, "an object");
    auto labels = a.find("labels");
    auto notes = a.find("annotations");
    if (labels != a.end() && !labels->is_object()) return wrong_shape(path + ".labels", *labels, "an object");
    if (notes != a.end() && !notes->is_object()) return wrong_shape(path + ".annotations", *notes, "an object");
    if (Str(a, "state") != "firing") continue;
    const nlohmann::json& l = labels != a.end() ? *labels : kEmpty;
    const nlohmann::json& n = notes != a.end() ? *notes : kEmpty;
    firing.push_back(AlertResponse{Str(l, "alertname"), Str(l, "group"), Str(l, "userName"), Str(l, "departmentName"),
                                   Str(l, "instance"), Str(l, "job"), Str(l, "severity"), Str(l, "metric"),
                                   Str(n, "description"), Str(n, "summary"), "firing", Str(a, "activeAt"),
                                   Str(a, "value")});
  }
  return firing;
}

Result<std::vector<AlertResponse>> FetchFiringAlerts() {
  auto local = app::LocalConf.Load();
  httpclient::Request req;
  req.url = "http://" + (local ? local->MonitorServer.IP + ":" + local->MonitorServer.Port : std::string(":")) +
            "/api/v1/alerts";
  req.timeout = kFetchDeadline;
  QPM_ASSIGN_OR_RETURN(auto reply, httpclient::Do(req));
  return DecodeAlerts(reply.body);
}

std::vector<Occurrence> ReconcileOccurrences(const std::vector<Occurrence>& previous,
                                      const std::vector<AlertResponse>& current) {
  std::map<std::string, Occurrence> before;
  for (const auto& p : previous) before[p.key] = p;
  std::map<std::string, const AlertResponse*> now;
  for (const auto& c : current) now[OccurrenceOf(c).key] = &c;

  std::vector<Occurrence> carry;
  std::vector<Occurrence> ended;
  for (const auto& [key, p] : before) {
    if (now.erase(key)) {
      carry.push_back(p);  // still firing
    } else {
      ended.push_back(p);
    }
  }
  EndOccurrences(ended, carry);

  std::vector<model::Alert> fresh;
  std::vector<Occurrence> fresh_keys;
  for (const auto& [key, reported] : now) {
    Result<std::string> alert_time = UtcToShanghaiText(reported->ActiveAt);
    if (!alert_time.ok()) {
      logger::Error("告警时间转换失败：alertname={},group={},activeAt={} :{}", reported->AlertName, reported->Group,
                    reported->ActiveAt, alert_time.status());
      continue;  // stored at a later tick, once its time converts
    }
    fresh.push_back(NewOccurrence(*reported, *alert_time));
    fresh_keys.push_back(OccurrenceOf(*reported));
  }
  StoreOccurrences(fresh, fresh_keys, carry);
  return carry;
}

void StartCollector(std::vector<Occurrence> previous, std::chrono::milliseconds period) {
  Collector& c = TheCollector();
  std::lock_guard<std::mutex> starting(c.mu);
  if (c.thread.joinable()) return;
  c.stop = false;
  c.thread = std::thread([&c, previous = std::move(previous), period]() mutable {
    auto next = std::chrono::steady_clock::now() + period;
    std::unique_lock<std::mutex> lock(c.mu);
    while (!c.cv.wait_until(lock, next, [&c] { return c.stop; })) {
      lock.unlock();
      Tick(previous);
      lock.lock();
      // A tick that overran the period does not cause a burst of catch-up ticks.
      next = std::max(next + period, std::chrono::steady_clock::now());
    }
  });
}

void StopCollector() {
  Collector& c = TheCollector();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.stop = true;
    c.cv.notify_all();
    t = std::move(c.thread);
  }
  if (t.joinable()) t.join();
}

Status StartAlertCollection() {
  QPM_ASSIGN_OR_RETURN(auto stored, store::AlertStore().ListFiring());
  QPM_ASSIGN_OR_RETURN(auto fetched, FetchFiringAlerts());
  std::vector<Occurrence> previous;
  for (const auto& a : stored) previous.push_back(OccurrenceOf(a));
  auto local = app::LocalConf.Load();
  StartCollector(ReconcileOccurrences(previous, fetched), CollectPeriod(local ? local->MonitorServer.PullInterval : ""));
  return Status::Ok();
}

}  // namespace qpm::service

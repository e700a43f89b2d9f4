#include "service/hosts/scrape_targets.h"

#include "base/gzip.h"
#include "model/json_text.h"
#include "logger/logger.h"
#include "model/platform.h"

namespace qpm::service {
namespace {

// The longest a wait for a notice lasts, and so the longest Stop waits for the watcher.
constexpr auto kNoticeWait = std::chrono::milliseconds(500);
// Between two attempts to listen while the database refuses.
constexpr auto kListenRetry = std::chrono::seconds(1);

// The scrape target of each address: the address followed by the agent's port, made in place.
std::vector<std::string> WithAgentPort(std::vector<std::string> addresses) {
  for (auto& address : addresses) address += ":9100";
  return addresses;
}

// The groups of the stored rows: every host's address, then each rule, each target "<address>:9100".
std::vector<model::MonitorObject> TargetGroupsOf(store::ScrapeTargetRows rows) {
  std::vector<model::MonitorObject> groups;
  groups.reserve(rows.rules.size() + 1);
  groups.push_back({WithAgentPort(std::move(rows.host_addresses)), "", "", ""});
  for (auto& rule : rows.rules) {
    groups.push_back({WithAgentPort(std::move(rule.ips)), std::move(rule.alert_label), std::move(rule.user_name),
                      std::move(rule.department_name)});
  }
  return groups;
}

// The groups as the monitoring server's HTTP service discovery reads them, in the order given:
// [{"targets":[...]|null,"labels":{"group":..,"userName":..,"departmentName":..}}, ...], written
// straight into one string: a list of a hundred thousand targets would otherwise become as many
// JSON values first.
std::string EncodeTargetGroups(const std::vector<model::MonitorObject>& groups) {
  constexpr size_t kGroupFrame = 80;  // the keys and punctuation of one group
  size_t size = 2;
  for (const auto& g : groups) {
    size += kGroupFrame + g.group.size() + g.user_name.size() + g.department_name.size();
    for (const auto& target : g.targets) size += target.size() + 3;
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    if (i > 0) out += ',';
    out += "{\"targets\":";
    if (g.targets.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t j = 0; j < g.targets.size(); ++j) {
        if (j > 0) out += ',';
        model::AppendJsonString(out, g.targets[j]);
      }
      out += ']';
    }
    out += ",\"labels\":{\"group\":";
    model::AppendJsonString(out, g.group);
    out += ",\"userName\":";
    model::AppendJsonString(out, g.user_name);
    out += ",\"departmentName\":";
    model::AppendJsonString(out, g.department_name);
    out += "}}";
  }
  out += ']';
  return out;
}

}  // namespace

ScrapeTargets::ScrapeTargets(store::ScrapeTargetStore store, ScrapeTargetsSettings settings)
    : store_(std::move(store)), settings_(settings), watcher_({/*period=*/{}, /*run_at_start=*/true}, [this] { Watch(); }) {}

ScrapeTargets::~ScrapeTargets() { Stop(); }

Result<std::shared_ptr<const ScrapeTargetsAnswer>> ScrapeTargets::Current() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (answer_ && built_changes_ == changes_) return answer_;
  }
  std::lock_guard<std::mutex> build(build_mu_);
  uint64_t changes = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (answer_ && built_changes_ == changes_) return answer_;  // built while this call waited
    changes = changes_;
  }
  const auto started = std::chrono::steady_clock::now();
  QPM_ASSIGN_OR_RETURN(store::ScrapeTargetRows rows, store_.ReadAll());
  auto answer = std::make_shared<ScrapeTargetsAnswer>();
  answer->version = rows.version;
  answer->json = EncodeTargetGroups(TargetGroupsOf(std::move(rows)));
  answer->gzip = base::Gzip(answer->json);
  logger::Debug("built the scrape targets of version {}: {} bytes, {} gzipped, in {} ms", answer->version,
                answer->json.size(), answer->gzip.size(),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = answer;
  built_changes_ = changes;
  return std::shared_ptr<const ScrapeTargetsAnswer>(std::move(answer));
}

void ScrapeTargets::MarkChanged() {
  std::lock_guard<std::mutex> lock(mu_);
  ++changes_;
}

void ScrapeTargets::Start() {
  if (watcher_.Running()) return;
  listener_.reset();
  listening_reported_lost_ = false;
  next_comparison_ = std::chrono::steady_clock::now();
  watcher_.Start();
}

void ScrapeTargets::Stop() {
  watcher_.Stop();
  listener_.reset();  // the listening connection ends with the watcher
}

void ScrapeTargets::CompareVersion() {
  Result<int64_t> stored = store_.ReadVersion();
  if (!stored.ok()) {
    logger::Debug("comparing the scrape targets' version failed: {}", stored.status());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (answer_ && answer_->version == *stored) return;
    ++changes_;
  }
  (void)Current();
}

void ScrapeTargets::Watch() {
  if (listener_ && !store_.ListensOnCurrentPool(*listener_)) listener_.reset();  // the pool was replaced
  if (!listener_) {
    auto listening = store_.ListenForChanges();
    if (listening.ok()) {
      listener_ = std::move(*listening);
      if (listening_reported_lost_) logger::Info("scrape targets: listening for change notices again");
      listening_reported_lost_ = false;
      MarkChanged();  // whatever changed while nobody listened
      (void)Current();
    } else if (!listening_reported_lost_) {
      logger::Warn("scrape targets: cannot listen for change notices ({}); the stored version is compared every {} ms",
                   listening.status(), settings_.check_interval.count());
      listening_reported_lost_ = true;
    }
  }
  if (listener_) {
    Result<bool> noticed = listener_->Wait(kNoticeWait);
    if (!noticed.ok()) {
      logger::Warn("scrape targets: the listening connection broke ({}); reconnecting", noticed.status());
      listening_reported_lost_ = true;
      listener_.reset();
    } else if (*noticed) {
      MarkChanged();
      (void)Current();
    }
  } else if (watcher_.PauseFor(kListenRetry)) {
    return;
  }
  if (std::chrono::steady_clock::now() >= next_comparison_) {
    CompareVersion();
    next_comparison_ = std::chrono::steady_clock::now() + settings_.check_interval;
  }
  watcher_.Wake();  // the next turn at once: the waits above pace the turns
}

}  // namespace qpm::service

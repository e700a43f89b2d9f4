// The monitoring server's scrape targets: one group of every monitored host, then one group per
// rule carrying the labels its alert expressions select on (group, userName, departmentName).
//
// The monitoring server asks every few seconds, from every instance, and the list only changes
// when a host or a rule does: the answer is built once per change, as JSON and as gzip, and
// served as those bytes. A change made through this instance marks it at once; a change on any
// instance reaches it through the database's change notice, and a periodic comparison of the
// stored version catches a notice missed while the listening connection was down.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/background_loop.h"
#include "base/status.h"
#include "store/scrape_target_store.h"

namespace qpm::service {

struct ScrapeTargetsAnswer {
  int64_t version = 0;  // of the stored rows it was built from
  std::string json;
  std::string gzip;
};

struct ScrapeTargetsSettings {
  // How often the stored version is compared, for a change notice missed.
  std::chrono::milliseconds check_interval{std::chrono::seconds(5)};

  // A key of the section monitor_server of config.yaml.
  template <typename V>
  void Visit(V& v) {
    v.Duration("targets_check_interval", check_interval);
  }
};

class ScrapeTargets {
 public:
  ScrapeTargets(store::ScrapeTargetStore store, ScrapeTargetsSettings settings = {});
  ~ScrapeTargets();
  ScrapeTargets(const ScrapeTargets&) = delete;
  ScrapeTargets& operator=(const ScrapeTargets&) = delete;

  // The answer for the stored rows: the one built last unless a change was marked since, when it
  // is built now (one build at a time; callers meanwhile wait for it). A failed read is the
  // store's error, and the next call tries again.
  Result<std::shared_ptr<const ScrapeTargetsAnswer>> Current();
  // A host or rule changed: the next answer is built from the store.
  void MarkChanged();

  // Listens for the change notices and compares the version every check interval, on a thread
  // of its own, building the answer ahead of the next request after a change.
  void Start();
  void Stop();

 private:
  // One turn of the watcher: listens again when not listening, waits for a notice (or, without
  // a listening connection, a moment), and compares the version when its interval has passed.
  void Watch();
  void CompareVersion();

  store::ScrapeTargetStore store_;
  ScrapeTargetsSettings settings_;

  std::mutex build_mu_;  // one build at a time
  std::mutex mu_;        // guards the fields below
  std::shared_ptr<const ScrapeTargetsAnswer> answer_;
  uint64_t changes_ = 0;        // marked changes so far
  uint64_t built_changes_ = 0;  // the count the answer was built after

  // The watcher's own, used by its turns alone.
  std::unique_ptr<storage::NoticeListener> listener_;
  bool listening_reported_lost_ = false;
  std::chrono::steady_clock::time_point next_comparison_;
  base::BackgroundLoop watcher_;  // turn after turn
};

}  // namespace qpm::service

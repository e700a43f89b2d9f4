// The monitoring server's rule file, which the service owns: it is always written whole, from
// the stored rules plus the change being made, through one guarded sequence. A change is first
// tried on a scratch file; the commit backs the live file up, writes the new one beside it and
// renames it into place, has promtool check it, restarts the monitoring server, and restores the
// backup when writing, checking or restarting failed (after a failed restart the monitoring
// server is started again with the restored file). Every file is written through a scratch file
// of its own and renamed into place, keeping the old file's mode and owner.
//
// The commands' verdict: a command that could not run or overran its deadline fails; otherwise
// any output on standard error is a failure, whatever the exit status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "metrics/metric_types.h"
#include "service/rules/rule_document.h"

namespace qpm::service {

inline constexpr const char* kDefaultRuleDir = "/etc/prometheus";
inline constexpr const char* kDefaultRestartCommand = "systemctl stop prometheus && systemctl start prometheus";

struct RuleFileSettings {
  // Holds node_rules.yaml, its backup node_rules.yaml.bak, the scratch file test.yaml and the
  // monitoring server's prometheus.yml (checked, never written).
  std::string dir = kDefaultRuleDir;
  std::string restart_command = kDefaultRestartCommand;
  // For each promtool run.
  std::chrono::milliseconds command_timeout{std::chrono::seconds(60)};
  // For each restart: a service manager may take 90 s to stop a server before it kills it.
  std::chrono::milliseconds restart_timeout{std::chrono::seconds(300)};

  // Keys of the section monitor_server of config.yaml.
  template <typename V>
  void Visit(V& v) {
    v.Text("rule_dir", dir);
    v.Text("restart_command", restart_command);
    v.Duration("command_timeout", command_timeout);
    v.Duration("restart_timeout", restart_timeout);
  }
};

// The commits of the live file since the start, for the metrics page. Each commit ends in one of
// the four outcomes; a failed check or restart is followed by a restore, counted on its own.
struct RuleFileStats {
  metrics::Counter succeeded;
  metrics::Counter backup_failed;   // nothing was written
  metrics::Counter check_failed;    // the written file (or prometheus.yml) failed promtool's check
  metrics::Counter restart_failed;  // the monitoring server did not restart on it
  metrics::Counter restored;        // the previous file was put back after a failure
  metrics::Counter restore_failed;  // and could not be: the live file holds the rejected rules
  metrics::Histogram duration{metrics::DurationBuckets()};  // of each commit, restore included
};

class RuleFile {
 public:
  // Proof that the caller holds the process-wide rule-file lock: the scratch file, the live
  // file and the backup are single paths, so one change at a time runs from its try (or its
  // document build) to the end of its commit.
  class Guard {
   public:
    Guard(Guard&&) = default;

   private:
    friend class RuleFile;
    explicit Guard(std::mutex& m);
    std::unique_lock<std::mutex> lock_;
  };

  // `stored` gives the documents of the stored rules, read afresh for each rewrite, take-back and
  // reconcile. `on_restarted` runs after each successful restart of the monitoring server (the
  // alert collector pauses its fetches for a while then).
  RuleFile(RuleFileSettings settings, std::shared_ptr<const StoredRules> stored,
           std::function<void()> on_restarted = {});

  [[nodiscard]] Guard Lock();

  // Writes the document to the scratch file and checks it; the file is removed after a passing
  // try and left after a failed one. Errors: "创建测试文件出错：…", "删除测试文件出错：…", and
  // those of the check below.
  Status Try(const Guard&, const AlertYaml& document);

  // Commits the document to the live file. Errors: "创建 node_rules.yaml 失败: …",
  // "备份告警规则文件有误:…" (nothing written), the write and check errors ("prometheus配置文件有误:…",
  // "告警规则配置文件有误:…"), "重启prometheus失败:…"; after those the previous file is restored,
  // and a failed restore reports "备份文件不存在，无法恢复" or "恢复规则配置文件有误:…" instead. A
  // successful restart runs `on_restarted`.
  Status Commit(const Guard&, const AlertYaml& document);

  // Rewrites the live file from the stored rules (rules left without hosts are deleted) under the lock.
  Status Rewrite();
  // Commits the stored rules as they are (a change whose store write failed is taken back).
  Status CommitStored(const Guard&);
  // Under the lock: rewrites the live file when it differs from the stored rules (a crash
  // between a commit and its store write, a restore that failed); leaves it alone otherwise.
  Status Reconcile();

  const RuleFileStats& Stats() const { return stats_; }
  std::string LivePath() const;
  std::string BackupPath() const;
  std::string TestPath() const;

 private:
  // Writes one file beside its place and renames it there, so it is whole at any time; then checks it.
  Status WriteAndCheck(const std::string& path, const AlertYaml& document);
  Status Check(const std::string& path);
  Status Backup();
  Status Restore();
  Status Restart();
  Status Run(const std::string& command, std::chrono::milliseconds deadline, const char* failure_prefix,
             StatusCode failure_code);

  RuleFileSettings settings_;
  std::shared_ptr<const StoredRules> stored_;
  Status CommitAndRestore(const AlertYaml& document);

  std::function<void()> on_restarted_;
  std::mutex mutex_;
  RuleFileStats stats_;
};

}  // namespace qpm::service

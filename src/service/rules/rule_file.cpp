#include "service/rules/rule_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logger/logger.h"
#include "base/blocking.h"
#include "base/command.h"
#include "base/file_write.h"

namespace qpm::service {
namespace {

std::string OsError(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates an empty file (0644) when the path does not exist; a dangling symlink is not followed.
Status EnsureFile(const std::string& path, const char* failure_prefix) {
  if (Exists(path)) return Status::Ok();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return Status::Ok();
  if (fd < 0) return InternalError(failure_prefix + OsError("open", path, errno));
  ::fchmod(fd, 0644);  // whatever the umask
  ::close(fd);
  return Status::Ok();
}

// Copies one file over another through a scratch file; a failure is the step's phrase and why.
Status CopyFile(const std::string& from, const std::string& to, base::Symlink symlink, const char* failure_prefix) {
  Result<std::string> text = base::ReadWholeFile(from);
  if (!text.ok()) return InternalError(failure_prefix + text.status().message());
  if (Status written = base::ReplaceFile(to, *text, symlink); !written.ok()) {
    return InternalError(failure_prefix + written.message());
  }
  return Status::Ok();
}

}  // namespace

RuleFile::RuleFile(RuleFileSettings settings, std::shared_ptr<const StoredRules> stored,
                   std::function<void()> on_restarted)
    : settings_(std::move(settings)), stored_(std::move(stored)), on_restarted_(std::move(on_restarted)) {}

// Waiting for another change's commands can take as long as they do: the wait lends the
// thread's place to a spare one, like any other blocking call.
RuleFile::Guard::Guard(std::mutex& m) : lock_(m, std::defer_lock) {
  base::BlockingScope waiting;
  lock_.lock();
}

RuleFile::Guard RuleFile::Lock() { return Guard(mutex_); }

std::string RuleFile::LivePath() const { return settings_.dir + "/node_rules.yaml"; }
std::string RuleFile::BackupPath() const { return settings_.dir + "/node_rules.yaml.bak"; }
std::string RuleFile::TestPath() const { return settings_.dir + "/test.yaml"; }

Status RuleFile::Try(const Guard&, const AlertYaml& document) {
  const std::string path = TestPath();
  const std::string text = ToYaml(document);
  if (Status written = base::ReplaceFile(path, text); !written.ok()) {
    return InternalError("创建测试文件出错：" + written.message());
  }
  QPM_RETURN_IF_ERROR(Check(path));
  if (::unlink(path.c_str()) != 0) return InternalError("删除测试文件出错：" + OsError("remove", path, errno));
  return Status::Ok();
}

Status RuleFile::Commit(const Guard&, const AlertYaml& document) {
  const auto start = std::chrono::steady_clock::now();
  Status outcome = CommitAndRestore(document);
  stats_.duration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return outcome;
}

Status RuleFile::CommitAndRestore(const AlertYaml& document) {
  if (Status backup = Backup(); !backup.ok()) {
    stats_.backup_failed.Add();
    return backup;
  }
  Status failure = WriteAndCheck(LivePath(), document);
  const bool written = failure.ok();
  if (written) failure = Restart();
  if (failure.ok()) {
    stats_.succeeded.Add();
    if (on_restarted_) on_restarted_();
    return Status::Ok();
  }
  (written ? stats_.restart_failed : stats_.check_failed).Add();
  logger::Warn("rule file commit failed, restoring the previous file: {}", failure);
  if (Status restored = Restore(); !restored.ok()) {
    stats_.restore_failed.Add();
    logger::Error("rule file restore failed, {} holds the rejected rules: {}", LivePath(), restored);
    return restored;
  }
  stats_.restored.Add();
  if (written) {
    // The failed restart may have stopped the monitoring server: it starts again on the previous rules.
    if (Status again = Restart(); again.ok()) {
      logger::Warn("monitoring server restarted with the restored rule file after the failed restart");
      if (on_restarted_) on_restarted_();
    } else {
      logger::Error("monitoring server did not restart with the restored rule file either: {}", again);
    }
  }
  return failure;
}

Status RuleFile::Rewrite() {
  Guard guard = Lock();
  QPM_ASSIGN_OR_RETURN(AlertYaml document, stored_->DropHostlessAndDocument());
  return Commit(guard, document);
}

Status RuleFile::CommitStored(const Guard& guard) {
  QPM_ASSIGN_OR_RETURN(AlertYaml document, stored_->Document());
  return Commit(guard, document);
}

Status RuleFile::Reconcile() {
  Guard guard = Lock();
  QPM_ASSIGN_OR_RETURN(AlertYaml wanted, stored_->Document());
  const std::string text = ToYaml(wanted);
  Result<std::string> live = base::ReadWholeFile(LivePath());
  if (live.ok() && *live == text) {
    logger::Debug("rule file {} matches the stored rules", LivePath());
    return Status::Ok();
  }
  logger::Warn("rule file {} differs from the stored rules, rewriting it", LivePath());
  QPM_ASSIGN_OR_RETURN(AlertYaml document, stored_->DropHostlessAndDocument());
  QPM_RETURN_IF_ERROR(Commit(guard, document));
  logger::Info("rule file {} rewritten from the stored rules", LivePath());
  return Status::Ok();
}

// The live file may be a symlink that the operator keeps: the file it points to is replaced.
Status RuleFile::WriteAndCheck(const std::string& path, const AlertYaml& document) {
  const std::string text = ToYaml(document);
  QPM_RETURN_IF_ERROR(base::ReplaceFile(path, text, base::Symlink::kFollow));
  return Check(path);
}

// promtool's lint (on by default) reports rules of equal name and labels on standard error, which
// would read as a failure: two departments may well keep rules of one name, severity and metric,
// and the store refuses true duplicates itself. Only errors of the file count.
Status RuleFile::Check(const std::string& path) {
  QPM_RETURN_IF_ERROR(EnsureFile(path, "创建规则文件失败: "));
  QPM_RETURN_IF_ERROR(EnsureFile(LivePath(), "创建 node_rules.yaml 失败: "));
  QPM_RETURN_IF_ERROR(Run("promtool check config --lint=none " + base::ShellQuote(settings_.dir + "/prometheus.yml"),
                          settings_.command_timeout, "prometheus配置文件有误:", StatusCode::kInvalidInput));
  return Run("promtool check rules --lint=none " + base::ShellQuote(path), settings_.command_timeout,
             "告警规则配置文件有误:", StatusCode::kInvalidInput);
}

Status RuleFile::Backup() {
  QPM_RETURN_IF_ERROR(EnsureFile(LivePath(), "创建 node_rules.yaml 失败: "));
  return CopyFile(LivePath(), BackupPath(), base::Symlink::kReplace, "备份告警规则文件有误:");
}

Status RuleFile::Restore() {
  if (!Exists(BackupPath())) return InternalError("备份文件不存在，无法恢复");
  return CopyFile(BackupPath(), LivePath(), base::Symlink::kFollow, "恢复规则配置文件有误:");
}

Status RuleFile::Restart() {
  return Run(settings_.restart_command, settings_.restart_timeout, "重启prometheus失败:", StatusCode::kInternal);
}

// A command that could not run fails with that error; one that overran its deadline with the
// step's phrase and the deadline; otherwise standard error output is the step's failure.
Status RuleFile::Run(const std::string& command, std::chrono::milliseconds deadline, const char* failure_prefix,
                     StatusCode failure_code) {
  base::CommandOptions options;
  options.deadline = deadline;
  base::CommandResult result = base::RunCommand(command, options);
  if (!result.err.ok()) {
    if (result.err.code() == StatusCode::kUnavailable) {
      return Status(StatusCode::kUnavailable, failure_prefix + std::string(result.err.message()));
    }
    return result.err;
  }
  if (!result.stderr_text.empty()) return Status(failure_code, failure_prefix + result.stderr_text);
  return Status::Ok();
}

}  // namespace qpm::service

/*
 * Reads, publishes and deletes configuration documents through a shared Transport, and follows a
 * document for changes on a detached thread. A successful read also leaves a copy on disk when a
 * cache directory is set. The following thread keeps a weak reference to the client and a shared
 * stop flag that outlives it, taking a strong reference just for the length of a poll and read.
 * Each round sends the digest of the content last seen, reads the document again when the poll
 * reports something, and calls the listener if the digest differs.
 */
#include "nacos/config_center.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/backoff.h"
#include "base/text.h"
#include "logger/logger.h"

namespace qpm::nacos {
namespace {

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// A copy of each document read, as the Nacos clients keep one, readable by the service alone: the
// documents hold passwords.
void Snapshot(const std::string& dir, const std::string& data_id, const std::string& group,
              const std::string& content) {
  if (dir.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path config_dir = fs::path(dir) / "config";
  fs::create_directories(config_dir, ec);
  if (ec) return;
  // create_directories leaves an existing directory's mode alone and gives new ones the umask's,
  // so both levels are narrowed to the owner on each read.
  for (const fs::path& d : {fs::path(dir), config_dir}) fs::permissions(d, fs::perms::owner_all, ec);
  fs::path file = config_dir / (data_id + "@@" + group);
  // The mode given to open counts just for a new file, so fchmod narrows one that already exists.
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

ConfigCenter::ConfigCenter(std::shared_ptr<Transport> transport, std::string cache_dir)
    : transport_(std::move(transport)), cache_dir_(std::move(cache_dir)) {}

ConfigCenter::~ConfigCenter() { stopped_->store(true); }

Result<std::string> ConfigCenter::GetConfig(const std::string& data_id, const std::string& group) {
  QPM_ASSIGN_OR_RETURN(auto r, transport_->Send({"GET", "/v1/cs/configs", {{"dataId", data_id}, {"group", group}}, {}, {}}));
  // Returns before Snapshot, so a copy from an earlier read stays on disk.
  if (r.status == 404) return std::string();
  if (r.status != 200) return ReplyError("config read", r);
  Snapshot(cache_dir_, data_id, group, r.body);
  return r.body;
}

Result<bool> ConfigCenter::PublishConfig(const std::string& data_id, const std::string& group,
                                        const std::string& content, const std::string& type) {
  QPM_ASSIGN_OR_RETURN(auto r, transport_->Send({"POST",
                                     "/v1/cs/configs",
                                     {{"dataId", data_id}, {"group", group}, {"content", content}, {"type", type}},
                                     {},
                                     {}}));
  if (r.status != 200) return ReplyError("config publish", r);
  // A 200 reply whose body is not "true" gives a result of false, not an error.
  return base::Trim(r.body) == "true";
}

Status ConfigCenter::DeleteConfig(const std::string& data_id, const std::string& group) {
  QPM_ASSIGN_OR_RETURN(auto r, transport_->Send({"DELETE", "/v1/cs/configs", {{"dataId", data_id}, {"group", group}}, {}, {}}));
  if (r.status != 200) return ReplyError("config delete", r);
  return Status::Ok();
}

Status ConfigCenter::ListenConfig(const std::string& data_id, const std::string& group, ConfigListener listener) {
  QPM_ASSIGN_OR_RETURN(auto current, GetConfig(data_id, group));
  // The client must be owned by a shared_ptr: otherwise this reference is empty and the thread
  // ends at its first lock.
  std::weak_ptr<ConfigCenter> weak = weak_from_this();
  std::shared_ptr<std::atomic<bool>> stopped = stopped_;
  std::string md5 = current.empty() ? "" : Md5Hex(current);
  std::thread([weak, stopped, data_id, group, listener, md5]() mutable {
    bool first = true;
    // After a failed poll or read: a steady pause, jittered so that instances do not poll in step.
    const base::Backoff after_failure({std::chrono::seconds(2), std::chrono::seconds(2)});
    while (!stopped->load()) {
      auto self = weak.lock();
      if (!self) return;
      std::string record = data_id + '\x02' + group + '\x02' + md5 + '\x01';
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Long-Pulling-Timeout", std::to_string(self->long_poll_timeout_.count())}};
      if (first) headers.emplace_back("Long-Pulling-Timeout-No-Hangup", "true");
      // The request outlasts the server's hold by 10 s (30 s held, 40 s allowed), so an unchanged
      // document does not look like a failed poll.
      auto r = self->transport_->Send({"POST", "/v1/cs/configs/listener", {{"Listening-Configs", record}}, headers,
                           self->long_poll_timeout_ + std::chrono::seconds(10)});
      if (!r.ok() || r->status != 200) {
        // Dropped before the pause, so that the sleep does not keep the client alive.
        self.reset();
        std::this_thread::sleep_for(after_failure.Pause());
        continue;
      }
      first = false;
      if (base::Trim(r->body).empty()) continue;
      auto content = self->GetConfig(data_id, group);
      if (!content.ok()) {
        self.reset();
        std::this_thread::sleep_for(after_failure.Pause());
        continue;
      }
      std::string now = content->empty() ? "" : Md5Hex(*content);
      if (now == md5) continue;
      // Stored before the listener runs, so the next poll compares against this content whatever
      // the listener does with it.
      md5 = now;
      self.reset();  // the listener may run long; the client can go meanwhile
      logger::RunCatching("nacos config listener failed", [&] { listener("", group, data_id, *content); });
    }
  }).detach();
  return Status::Ok();
}

}  // namespace qpm::nacos

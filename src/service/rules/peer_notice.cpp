/*
 * A notice is a GET whose JSON envelope, not its HTTP status, decides success. NotifyPeers runs a
 * round with one thread per peer, waits for them all and enters each failure in retries_, keyed by
 * address, which also sets the retrier's wake-up. RetryFirstDue handles at most one entry per run,
 * the earliest due, and drops it once the peer answers or is gone. The mutex guards that map but
 * is not held during network calls, so an entry can vanish while its retry is under way.
 */
#include "service/rules/peer_notice.h"

#include <future>
#include <vector>

#include "base/blocking.h"
#include "base/host_port.h"

#include "httpclient/http_client.h"
#include "logger/logger.h"
#include "model/json_read.h"
#include "model/records.h"

namespace qpm::service {
namespace {

constexpr const char* kUpdatePath = "/api/quor-plugin-monitor/alert/update";

// The two keys of a peer's envelope that tell its outcome.
struct PeerReply {
  int64_t code = 0;
  std::string message;
};

Result<PeerReply> DecodeReply(const std::string& body) {
  QPM_ASSIGN_OR_RETURN(model::Json json, model::ParseJson(body));
  if (!json.is_object()) return model::WrongKind(json, "an object");
  PeerReply reply;
  model::JsonReader read(json, "");
  read("code", reply.code);
  read("msg", reply.message);
  QPM_RETURN_IF_ERROR(read.Err());
  return reply;
}

// As this instance names its own address, so that an IPv6 instance recognises itself.
std::string AddressOf(const nacos::Instance& peer) { return base::JoinHostAndPort(peer.ip, std::to_string(peer.port)); }

Status NotifyPeer(const nacos::Instance& peer, const PeerNoticeSettings& settings) {
  httpclient::Request req;
  req.url = "http://" + AddressOf(peer) + kUpdatePath;
  req.headers = {{"Accept", "application/json"}};
  if (!settings.secret.empty()) req.headers.emplace_back(kPeerSecretHeader, settings.secret);
  req.timeout = settings.timeout;
  QPM_ASSIGN_OR_RETURN(httpclient::Response response, httpclient::Do(req));
  QPM_ASSIGN_OR_RETURN(PeerReply reply, DecodeReply(response.body));  // the status is not looked at
  if (reply.code != 200) return UnavailableError(reply.message);
  logger::Info("更新高可用实例告警配置Response:{{{} {}}}", reply.code, reply.message);
  return Status::Ok();
}

}  // namespace

PeerNotice::PeerNotice(std::shared_ptr<nacos::Naming> naming, PeerNoticeSettings settings)
    : naming_(std::move(naming)), settings_(std::move(settings)), retrier_({}, [this] { RetryFirstDue(); }) {
  retrier_.Start();
}

Status PeerNotice::Notify(const nacos::Instance& peer) {
  Status outcome = NotifyPeer(peer, settings_);
  (outcome.ok() ? stats_.succeeded : stats_.failed).Add();
  return outcome;
}

size_t PeerNotice::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return retries_.size();
}

// The retrier's callback uses the map, the mutex and the settings, so it is stopped while they
// still exist.
PeerNotice::~PeerNotice() { retrier_.Stop(); }

Status PeerNotice::NotifyPeers() {
  if (!naming_) return UnavailableError("nacos client is not initialized");
  QPM_ASSIGN_OR_RETURN(std::vector<nacos::Instance> instances, naming_->SelectInstances(settings_.service_name, true));
  // Without an own_address function this is empty and matches no "ip:port", so this instance is
  // then notified like a peer.
  const std::string own = settings_.own_address ? settings_.own_address() : std::string();
  std::vector<nacos::Instance> peers;
  for (nacos::Instance& instance : instances) {
    if (AddressOf(instance) != own) peers.push_back(std::move(instance));
  }
  // All at once: one slow peer holds the round no longer than its own deadline.
  std::vector<std::future<Status>> answers;
  answers.reserve(peers.size());
  for (const nacos::Instance& peer : peers) {
    // Capturing the element by reference is sound because peers is not changed after this point
    // and outlives the futures, whose destructors wait for their threads.
    answers.push_back(std::async(std::launch::async, [&peer, this] {
      // Stays the outcome if Notify throws, so that peer is retried like one that failed.
      Status outcome = InternalError("peer notice failed");
      logger::RunCatching("peer notice failed", [&] { outcome = Notify(peer); });
      return outcome;
    }));
  }
  Status first_failure;
  base::BlockingScope waiting;
  for (size_t i = 0; i < peers.size(); ++i) {
    Status outcome = answers[i].get();
    if (outcome.ok()) {
      std::lock_guard<std::mutex> lock(mutex_);
      retries_.erase(AddressOf(peers[i]));  // a retry still waiting is no longer needed
      continue;
    }
    if (first_failure.ok()) first_failure = outcome;
    ScheduleRetry(peers[i], outcome);
  }
  return first_failure;
}

// A peer already waiting keeps its entry, with its attempts and the pause it has reached; only its
// due time moves, counted from now. A new entry starts at the first pause: with the default 2 s
// and up to a fifth taken off, it is due in 1.6 to 2 s.
void PeerNotice::ScheduleRetry(const nacos::Instance& peer, const Status& failure) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = retries_.try_emplace(
        AddressOf(peer), Retry{peer, now, base::Backoff({settings_.first_retry_pause, settings_.max_retry_pause}), now});
    Retry& retry = it->second;
    if (added) {
      logger::Warn("peer {} did not regenerate its rule file, asking again in the background: {}", it->first, failure);
    }
    retry.due = now + retry.backoff.Pause();
    retrier_.WakeBy(retry.due);
  }
}

bool PeerNotice::StillRegistered(const nacos::Instance& peer) const {
  // False asks for unhealthy instances as well, so a peer that is merely unhealthy for a while
  // keeps its retries.
  Result<std::vector<nacos::Instance>> instances = naming_->SelectInstances(settings_.service_name, false);
  if (!instances.ok()) return true;  // the registry is failing, not the peer gone
  for (const nacos::Instance& instance : *instances) {
    if (AddressOf(instance) == AddressOf(peer)) return true;
  }
  return false;
}

void PeerNotice::RetryFirstDue() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (retries_.empty()) return;  // until the next failure
  auto next = retries_.begin();
  for (auto it = retries_.begin(); it != retries_.end(); ++it) {
    if (it->second.due < next->second.due) next = it;
  }
  // A wake-up can come before anything is due; the wait is then set again for the earliest entry.
  if (std::chrono::steady_clock::now() < next->second.due) {
    retrier_.WakeBy(next->second.due);
    return;
  }
  // Copied because NotifyPeers may erase the entry once the lock is released.
  Retry retry = next->second;
  const std::string address = next->first;
  lock.unlock();
  Status outcome = InternalError("peer notice failed");
  bool gone = false;
  logger::RunCatching("peer notice retry failed", [&] {
    gone = !StillRegistered(retry.peer);
    if (!gone) outcome = Notify(retry.peer);
  });
  const auto now = std::chrono::steady_clock::now();
  lock.lock();
  // Comes before the return below, so the other entries get their turn however this retry ended.
  retrier_.Wake();  // the next peer due, or the wait for it
  // Searched for again, as the earlier iterator may be stale; no entry means a round reached the
  // peer meanwhile.
  auto it = retries_.find(address);
  if (it == retries_.end()) return;
  ++it->second.attempts;
  if (gone) {
    logger::Warn("peer {} left the registry, no longer asking it to regenerate", address);
    retries_.erase(it);
  } else if (outcome.ok()) {
    logger::Info("peer {} regenerated its rule file after {} retries", address, it->second.attempts);
    retries_.erase(it);
  } else {
    if (now - it->second.last_logged >= settings_.failure_log_interval) {
      logger::Warn("peer {} still does not regenerate its rule file after {} retries: {}", address,
                   it->second.attempts, outcome);
      it->second.last_logged = now;
    }
    // Lengthened before the pause is taken: by default 2 s is followed by 4 s, then 8 s, up to 5
    // minutes, each before its random shortening and counted from the end of the call.
    it->second.backoff.Lengthen();
    it->second.due = now + it->second.backoff.Pause();
  }
}

}  // namespace qpm::service

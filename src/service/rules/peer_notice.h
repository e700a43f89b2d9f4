// Tells the other instances of the service that the rules changed: every other healthy instance
// in the registry is asked, all at once and at its registered address, to rewrite its rule file
// from the shared store. A peer that fails is asked again in the background, with growing pauses,
// until it answers or leaves the registry; the caller gets the first round's outcome.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/background_loop.h"
#include "base/backoff.h"
#include "base/status.h"
#include "metrics/metric_types.h"
#include "nacos/naming.h"

namespace qpm::service {

// The header that carries the shared peer secret, when one is set.
inline constexpr const char* kPeerSecretHeader = "X-Quor-Peer-Secret";

struct PeerNoticeSettings {
  std::string service_name;  // the name the instances register under
  // The "ip:port" this instance registered, which is not called.
  std::function<std::string()> own_address;
  // For each peer's answer: above a peer's worst case (its regeneration may wait for a running
  // one, and each runs two checks and up to two restarts), so a slow healthy peer is not failed.
  std::chrono::milliseconds timeout{std::chrono::minutes(25)};
  // Sent to the peers in kPeerSecretHeader when set; never the caller's token.
  std::string secret;
  // The first pause before a failed peer is asked again; it doubles up to `max_retry_pause`, and
  // each pause is shortened by up to a fifth at random so that instances do not ask in step.
  std::chrono::milliseconds first_retry_pause{std::chrono::seconds(2)};
  std::chrono::milliseconds max_retry_pause{std::chrono::minutes(5)};
  // A peer that keeps failing is logged at most once per this interval.
  std::chrono::milliseconds failure_log_interval{std::chrono::minutes(10)};

  // The section replication of config.yaml.
  template <typename V>
  void Visit(V& v) {
    v.Duration("peer_timeout", timeout);
    v.Text("peer_secret", secret);
  }
};

// The notices sent since the start (retries included), for the metrics page.
struct PeerNoticeStats {
  metrics::Counter succeeded;
  metrics::Counter failed;
};

class PeerNotice {
 public:
  PeerNotice(std::shared_ptr<nacos::Naming> naming, PeerNoticeSettings settings);
  // Ends the retries (a retry running ends with its call).
  ~PeerNotice();
  PeerNotice(const PeerNotice&) = delete;
  PeerNotice& operator=(const PeerNotice&) = delete;

  // Calls GET /api/quor-plugin-monitor/alert/update on every peer at once. The outcome is that of
  // the first peer in registry order that could not be reached (the transport error), answered
  // a body that does not decode (the decoder's error) or a code other than 200 (its "msg"); each
  // failed peer is retried in the background.
  Status NotifyPeers();

  const PeerNoticeStats& Stats() const { return stats_; }
  // Peers that failed a notice and are still being asked again.
  size_t Pending() const;

 private:
  struct Retry {
    nacos::Instance peer;
    std::chrono::steady_clock::time_point due;
    base::Backoff backoff;
    std::chrono::steady_clock::time_point last_logged;
    int attempts = 0;
  };
  void ScheduleRetry(const nacos::Instance& peer, const Status& failure);
  // One run of the retrier: asks the peer due first, when it is due.
  void RetryFirstDue();
  bool StillRegistered(const nacos::Instance& peer) const;
  // NotifyPeer, counted.
  Status Notify(const nacos::Instance& peer);

  std::shared_ptr<nacos::Naming> naming_;
  PeerNoticeSettings settings_;
  PeerNoticeStats stats_;
  mutable std::mutex mutex_;
  std::map<std::string, Retry> retries_;  // by "ip:port"
  base::BackgroundLoop retrier_;  // woken by the due times
};

}  // namespace qpm::service

// The senders of the alert notifications. Each instance runs a few senders on connections of
// their own; each claims due messages from the outbox (rows another sender holds are skipped), sends
// them one by one and commits each one's outcome before it sends the next, with the rest of the
// batch still locked, so that across instances a message goes out once and a crash repeats only
// the message in flight. A message that fails is tried again after a back-off that doubles from
// first_retry up to max_retry, each wait shortened by up to a fifth at random; after max_attempts tries, or at once when the receiver refused it
// for good, it is marked failed and listed by the failed-messages route. The senders wake on the
// notice the outbox triggers send and, in case a notice is missed, look every poll interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/background_loop.h"
#include "base/crypto.h"
#include "service/notifications/channels/channel_kind.h"
#include "store/notification_store.h"

namespace qpm::service {

// The service's neighbours (the monitoring server, the database) listen on loopback beside it.
inline constexpr const char* kDefaultBlockedNetworks =
    "127.0.0.0/8, ::1/128, 0.0.0.0/8, ::/128, 169.254.0.0/16, fe80::/10";

// The section notifications of config.yaml.
struct NotifierSettings {
  size_t senders = 4;
  size_t batch = 32;  // messages one sender claims at a time
  int64_t max_attempts = 8;
  std::chrono::milliseconds first_retry{std::chrono::seconds(2)};
  std::chrono::milliseconds max_retry{std::chrono::minutes(5)};
  std::chrono::milliseconds poll{std::chrono::seconds(1)};
  // Delivered, silenced and failed messages are deleted this long after their end.
  std::chrono::milliseconds keep{std::chrono::hours(24 * 30)};
  DeliverySettings delivery;
  // The passphrase under which channel secrets are sealed in the database; without it no channel
  // can hold a secret (QPM_NOTIFY_SECRET_KEY in the environment when empty in the file).
  std::string secret_key;
  // The channels' test sends at once, and waiting for a place.
  size_t test_running = 4;
  size_t test_waiting = 8;

  template <typename V>
  void Visit(V& v) {
    v.Text("secret_key", secret_key);
    v.Count("senders", senders, 1, 64);               // sending threads per instance
    v.Count("batch", batch, 1, 1000);                 // messages a sender claims at a time
    v.Duration("send_timeout", delivery.timeout);     // deadline of one send
    v.Count("max_attempts", max_attempts, 1, 1000);   // sends tried before a message is failed
    v.Duration("first_retry", first_retry);           // the wait after the first failure, doubled after each
    v.Duration("max_retry", max_retry);               // the longest wait between two tries
    v.Duration("keep", keep);                         // how long finished messages are kept
    v.Text("ca_file", delivery.ca_file);              // certificates trusted for mail servers; the system's when empty
    v.Budget("test_budget", test_running, test_waiting);
    // Addresses no channel may reach; "none" for no limit.
    v.Networks("blocked_networks", delivery.blocked, kDefaultBlockedNetworks, "none");
  }
};

// The wait before the next try of a message that failed `attempts` times (1 or more): the step,
// `first` doubled per earlier failure and at most `most`, shortened by a random part of up to a
// fifth of itself (base::Backoff's jitter). A wait is never longer than its step, so never longer
// than `most`, and never shorter than four fifths of its step.
std::chrono::milliseconds RetryDelay(int64_t attempts, std::chrono::milliseconds first, std::chrono::milliseconds most);

class Notifier {
 public:
  // Without a secret box, channels that hold secrets cannot send (their messages fail).
  Notifier(store::NotificationStore store, std::optional<base::SecretBox> box, NotifierSettings settings);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Start();
  // Ends the threads. The message being sent is finished and recorded; the rest of its batch stays
  // due.
  void Stop();

  // Sends one message at once, outside the outbox (the channel's test send).
  Status SendNow(const model::NotifyChannel& channel, const model::NotifiedAlert& alert, const std::string& state) const;

  struct Counts {
    uint64_t sent = 0, retried = 0, failed = 0, silenced = 0;
  };
  Counts Totals() const;

 private:
  // One sender: its loop runs a drain of the due messages after every wake-up and every poll
  // interval, on a connection of its own.
  struct Sender {
    std::optional<store::NotificationStore::SenderConnection> connection;
    std::unique_ptr<base::BackgroundLoop> loop;
  };

  // Listens until the listener loop stops, turning notices into wake-ups of the senders.
  void Listen();
  // Sends what is due until less than a batch was claimed (or the sender stops).
  void Drain(Sender& sender);
  void Wake();
  bool Stopping() const { return listener_loop_->Stopping(); }
  // True when the notifier stops meanwhile.
  bool Pause(std::chrono::milliseconds d) { return listener_loop_->PauseFor(d); }
  // The message's outcome, counted; nullopt when stopping (it stays due).
  std::optional<store::MessageOutcome> SendCounted(const store::DueMessage& message);
  store::MessageOutcome SendOne(const store::DueMessage& message) const;
  Result<model::ChannelSecrets> OpenSecrets(const model::NotifyChannel& channel) const;
  void DeleteOldMessages();

  store::NotificationStore store_;
  std::optional<base::SecretBox> box_;
  NotifierSettings settings_;

  mutable std::mutex mu_;  // guards counts_
  Counts counts_;
  // Started first and stopped first: its stop is the notifier's, seen by every sender at once
  // (no further send, the pauses end) while the senders' loops are stopped one by one.
  std::unique_ptr<base::BackgroundLoop> listener_loop_;
  std::vector<std::unique_ptr<Sender>> senders_;
};

}  // namespace qpm::service

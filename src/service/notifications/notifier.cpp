/*
 * Sends queued alert notifications from background threads. The listener waits for database
 * notices and wakes the senders; each sender drains due messages in batches on its own connection,
 * and the store calls back here for the outcome of each message. The listener's loop also carries
 * the stop signal that the drains and pauses look at, so it is started and stopped before the
 * senders. The threads share the totals, which a mutex guards.
 */
#include "service/notifications/notifier.h"

#include <algorithm>

#include "base/backoff.h"
#include "logger/logger.h"
#include "service/notifications/message.h"

namespace qpm::service {
namespace {

// Bounds each wait for a notice, so that a quiet listener still comes round about twice a second
// to look for a stop, a replaced pool or a due cleanup.
constexpr auto kNoticeWait = std::chrono::milliseconds(500);
constexpr auto kReconnectPause = std::chrono::seconds(1);
constexpr auto kCleanupEvery = std::chrono::hours(1);
constexpr size_t kCleanupBatch = 1000;

using Kind = store::MessageOutcome::Kind;

}  // namespace

// The first failure waits the first step, as the loop then runs no round. With 2 s and 5 min the
// steps are 2, 4, 8 s and so on, 128 s after the seventh failure, and 5 min from the ninth. The
// loop ends once the longest step is reached, so a large count costs no further rounds.
std::chrono::milliseconds RetryDelay(int64_t attempts, std::chrono::milliseconds first, std::chrono::milliseconds most) {
  // A first wait above the longest is cut to the longest. The default jitter, as every back-off
  // of the service: messages that failed together (a receiver down for all of them) spread out
  // instead of all trying again in the same moment.
  base::Backoff backoff({std::min(first, most), most});
  for (int64_t i = 1; i < attempts && backoff.Step() < most; ++i) backoff.Lengthen();
  return backoff.Pause();
}

Notifier::Notifier(store::NotificationStore store, std::optional<base::SecretBox> box, NotifierSettings settings)
    : store_(std::move(store)), box_(std::move(box)), settings_(std::move(settings)) {
  // The listener's step runs once and keeps listening until its loop stops.
  listener_loop_ = std::make_unique<base::BackgroundLoop>(base::LoopSchedule{.run_at_start = true}, [this] { Listen(); });
  for (size_t i = 0; i < settings_.senders; ++i) {
    auto sender = std::make_unique<Sender>();
    // The loop keeps this raw pointer; it stays valid while the vector grows, because the vector
    // moves the unique_ptr and not the Sender.
    Sender* s = sender.get();
    sender->loop = std::make_unique<base::BackgroundLoop>(
        base::LoopSchedule{.period = settings_.poll, .run_at_start = true}, [this, s] { Drain(*s); });
    senders_.push_back(std::move(sender));
  }
}

Notifier::~Notifier() { Stop(); }

void Notifier::Start() {
  listener_loop_->Start();
  for (auto& s : senders_) s->loop->Start();
}

// Stopping the listener first ends every sender's pause and keeps it from starting another
// message. A connection is reset only after its own loop has stopped, since the drain uses it
// without a lock.
void Notifier::Stop() {
  listener_loop_->Stop();
  for (auto& s : senders_) {
    s->loop->Stop();
    s->connection.reset();  // a later start opens new ones
  }
}

Notifier::Counts Notifier::Totals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

void Notifier::Wake() {
  for (auto& s : senders_) s->loop->Wake();
}

// Turns each notice into a wake-up of the senders; also deletes old finished messages now and then.
void Notifier::Listen() {
  std::unique_ptr<storage::NoticeListener> listener;
  // Due at once, so the first cleanup runs at start. The next is set an hour after each run, a
  // failed one included.
  auto next_cleanup = std::chrono::steady_clock::now();
  while (!Stopping()) {
    if (std::chrono::steady_clock::now() >= next_cleanup) {
      DeleteOldMessages();
      next_cleanup = std::chrono::steady_clock::now() + kCleanupEvery;
    }
    // A listener tied to a pool the store has since replaced is dropped here and opened anew just
    // below.
    if (listener && !store_.ListensOnCurrentPool(*listener)) listener.reset();
    if (!listener) {
      auto listening = store_.ListenForQueued();
      if (!listening.ok()) {
        logger::Warn("listening for queued notifications failed: {}", listening.status());
        if (Pause(kReconnectPause)) return;
        continue;
      }
      listener = std::move(listening).value();
      Wake();  // notices sent while nobody listened
    }
    Result<bool> noticed = listener->Wait(kNoticeWait);
    if (!noticed.ok()) {
      logger::Warn("listening for queued notifications: {}", noticed.status());
      listener.reset();
    } else if (*noticed) {
      Wake();
    }
  }
}

// Deletes batch by batch until one comes back short: 2500 old messages take rounds of 1000, 1000
// and 500, while exactly 2000 need a third round that finds none. An error leaves the rest to the
// next cleanup.
void Notifier::DeleteOldMessages() {
  size_t deleted = 0;
  while (true) {
    Result<size_t> batch = store_.DeleteDone(settings_.keep, kCleanupBatch);
    if (!batch.ok()) {
      logger::Warn("deleting old notifications failed: {}", batch.status());
      return;
    }
    deleted += *batch;
    if (*batch < kCleanupBatch) break;
  }
  // The setting is in milliseconds and an hour has 3'600'000 of them, so the default of 30 days is
  // logged as 720 h.
  if (deleted > 0) logger::Info("deleted {} notifications older than {} h", deleted, settings_.keep.count() / 3'600'000);
}

// The connection outlives one drain and is reused by the next, unless the pool was replaced or a
// batch failed; then a new one is opened before anything is claimed.
void Notifier::Drain(Sender& sender) {
  while (!Stopping()) {
    if (sender.connection && !store_.IsCurrent(*sender.connection)) sender.connection.reset();
    if (!sender.connection) {
      auto opened = store_.OpenSenderConnection();
      if (!opened.ok()) {
        logger::Warn("opening a notification sender's connection failed: {}", opened.status());
        if (Pause(kReconnectPause)) return;
        continue;
      }
      sender.connection = std::move(opened).value();
    }
    Result<size_t> claimed =
        store_.DrainBatch(*sender.connection, settings_.batch, [this](const auto& due) { return SendCounted(due); });
    if (!claimed.ok()) {
      logger::Warn("sending notifications failed: {}", claimed.status());
      sender.connection.reset();
      if (Pause(kReconnectPause)) return;
      continue;
    }
    // A full batch may mean that more is due, so the drain claims again; 31 of 32 ends it.
    if (*claimed < settings_.batch) return;  // the loop drains again when woken or after the poll interval
  }
}

std::optional<store::MessageOutcome> Notifier::SendCounted(const store::DueMessage& message) {
  // A stop leaves the rest of the batch unsent and due, for this or another instance.
  if (Stopping()) return std::nullopt;
  // Sent before the lock is taken, so a slow receiver holds up neither the other senders nor
  // Totals.
  store::MessageOutcome outcome = SendOne(message);
  std::lock_guard<std::mutex> lock(mu_);
  switch (outcome.kind) {
    case Kind::kSent: ++counts_.sent; break;
    case Kind::kSilenced: ++counts_.silenced; break;
    case Kind::kRetry: ++counts_.retried; break;
    case Kind::kFailed: ++counts_.failed; break;
  }
  return outcome;
}

// A channel without secrets needs no box. A missing box gives kInvalidInput, which SendOne takes
// as final, so such a message is not tried again.
Result<model::ChannelSecrets> Notifier::OpenSecrets(const model::NotifyChannel& channel) const {
  if (channel.secrets.empty()) return model::ChannelSecrets{};
  if (!box_) return InvalidInputError("the channel's secrets cannot be opened: notifications.secret_key is not set");
  QPM_ASSIGN_OR_RETURN(std::string opened, box_->Open(channel.secrets));
  return model::DecodeChannelSecrets(opened);
}

store::MessageOutcome Notifier::SendOne(const store::DueMessage& m) const {
  store::MessageOutcome out;
  out.id = m.id;
  // Looked at before the silence, so a message whose channel or alert is gone ends as failed even
  // when it is also silenced.
  if (m.channel_gone || m.alert_gone) {
    out.kind = Kind::kFailed;
    out.error = m.channel_gone ? "the channel was deleted" : "the alert was deleted";
    return out;
  }
  if (m.silenced) {
    out.kind = Kind::kSilenced;
    return out;
  }
  Status sent = SendNow(m.channel, m.alert, m.state);
  if (sent.ok()) return out;
  // Counts the try just made: with a limit of 8, a message that had 7 tries behind it is now
  // final.
  const int64_t attempts = m.attempts + 1;
  out.error = sent.message();
  // These two codes end the message on its first try, since sending the same again would not
  // change the answer; other errors are retried up to the limit.
  const bool final = sent.code() == StatusCode::kInvalidInput || sent.code() == StatusCode::kPermissionDenied ||
                     attempts >= settings_.max_attempts;
  out.kind = final ? Kind::kFailed : Kind::kRetry;
  if (!final) out.retry_in = RetryDelay(attempts, settings_.first_retry, settings_.max_retry);
  if (final) {
    logger::Error("notification {} of alert {} to channel {} failed after {} attempts: {}", m.state,
                  m.alert.alert_id, m.channel.id, attempts, out.error);
  } else {
    logger::Warn("notification {} of alert {} to channel {} failed (attempt {}), next try in {} ms: {}", m.state,
                 m.alert.alert_id, m.channel.id, attempts, out.retry_in.count(), out.error);
  }
  return out;
}

// Shared by the queue and the test send. It touches no counter, so test sends do not show in
// Totals. Secrets that cannot be opened return their error before any delivery is tried.
Status Notifier::SendNow(const model::NotifyChannel& channel, const model::NotifiedAlert& alert,
                         const std::string& state) const {
  QPM_ASSIGN_OR_RETURN(model::ChannelSecrets secrets, OpenSecrets(channel));
  return Deliver(channel, secrets, alert, state, settings_.delivery);
}

}  // namespace qpm::service

// The tables of the alert notifications, and the triggers that queue a message in the same
// transaction as the occurrence it tells of: a new firing row queues "firing" for each channel of
// its rule, and the end of a row queues "resolved" for each channel its "firing" was queued for.
// Whatever writes the alerts (the collector's batches, a single save, a statement typed by hand)
// queues the messages, and a rolled-back write queues nothing.
#pragma once

#include "base/status.h"
#include "storage/postgres.h"

namespace qpm::storage {

inline constexpr const char* kNotifyChannelsTable = "monitor_notify_channels";
inline constexpr const char* kRuleChannelsTable = "monitor_rule_channels";
inline constexpr const char* kNotifyOutboxTable = "monitor_notify_outbox";
inline constexpr const char* kSilencesTable = "monitor_silences";
// The notice the triggers send when they queued something, heard by the senders of every instance.
inline constexpr const char* kOutboxNotice = "monitor_notify_outbox";

// Creates the tables, their indexes, the trigger functions and the triggers when missing, in one
// transaction under an advisory lock. Runs after the rules and alerts tables exist.
Status InstallNotificationTables(Database& db);

}  // namespace qpm::storage

// The monitored-host store: table monitor_host_lists, one row per host with a registered agent
// (host id, address, agent version, registration time).
//
// Every operation takes the current pool from the store's source when it starts and fails with
// "database not initialized" (kUnavailable) when there is none; a failed statement returns the
// database's error (PgError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/postgres.h"
#include "model/platform.h"
#include "model/records.h"
#include "base/status.h"

namespace qpm::store {

// Where the registered rows stood when read: the change version of their table (see
// storage/change_versions.h; none when the counters are not installed) in the database that
// answered (a reload of the settings may bring another).
struct HostTableVersion {
  std::optional<int64_t> version;
  const void* database = nullptr;
  bool operator==(const HostTableVersion& other) const = default;
};

struct RegisteredHostIds {
  std::vector<int64_t> host_ids;  // newest row first
  HostTableVersion at;
  size_t size() const { return host_ids.size(); }
};

class MonitorHostStore {
 public:
  explicit MonitorHostStore(storage::PoolSource pool);

  // Every registered host, newest first. The read and a failure are logged.
  Result<std::vector<model::MonitorHost>> ListAll() const;
  // The host id of every registered row, newest first: the rows of ListAll reduced to their host
  // id, read and logged the same way, with the table's version, from one snapshot.
  Result<RegisteredHostIds> ListHostIds() const;
  // The table's version now: while it is the one of a read, the rows are those of that read.
  Result<HostTableVersion> ReadVersion() const;
  // Whether a row of the host exists; an unknown host is no error.
  Result<bool> Exists(int64_t host_id) const;

  // Registers the host of the response with this agent version, once: a second registration is
  // "该机器已经注册监控agent" (kDuplicate). A host id that is not a number is the number parser's
  // error (kInvalidInput), as for Remove and UpdateAgent. The outcome is logged with the address.
  Status Register(const std::string& version, const model::MonitorOptResponse& response) const;
  // Deletes the rows of the host; an unknown host is no error. The outcome is logged with the
  // response's address.
  Status Remove(const std::string& host_id, const model::MonitorOptResponse& response) const;
  // Sets the registration time to now and, when given, the address of the response and the
  // version on the rows of the host; an unknown host changes nothing. The outcome is logged.
  Status UpdateAgent(const std::string& host_id, const std::string& version,
                     const model::MonitorOptResponse& response) const;

 private:
  storage::PoolSource pool_;
};

}  // namespace qpm::store

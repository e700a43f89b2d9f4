/*
 * Talks to Redis through hiredis, keeping idle connections for reuse and finding the master
 * through sentinels when so configured. Do takes a connection from Take, runs the command with
 * DoOn and hands the connection to Give, which pools or frees it. A context has one owner at a
 * time, either idle_ or the method using it. The mutex guards just the idle list, so network calls
 * run without it, and max_connections limits how many idle connections are kept.
 */
#include "dbmanager/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>

#include "utils/host_port.h"

namespace qpm::dbmanager {
namespace {

using Clock = std::chrono::steady_clock;

// Splits a duration into seconds and microseconds: 1.5 s gives {1, 500000}. Zero and negative
// values, as from a deadline just passed, are raised to 1 ms, because a zero socket timeout means
// waiting without limit.
timeval ToTimeval(std::chrono::nanoseconds d) {
  if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Copies the reply, nested arrays included, so that the hiredis object can be freed at once. Types
// without a case, such as an error inside an array, become Nil; DoOn handles an error at the top
// level before calling this.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.type = RedisReply::Type::String; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_STATUS: out.type = RedisReply::Type::Status; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_INTEGER: out.type = RedisReply::Type::Integer; out.integer = r->integer; break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default: out.type = RedisReply::Type::Nil;
  }
  return out;
}

}  // namespace

RedisClient::RedisClient(RedisOptions options) : options_(std::move(options)) {}

RedisClient::~RedisClient() {
  for (redisContext* c : idle_) redisFree(c);
}

// Connects, then authenticates and selects the database, and passes ownership of the context to
// the caller. Sentinels are reached with select_db false, as they have no databases to select; a
// configured password is sent to them too.
Result<redisContext*> RedisClient::ConnectTo(const std::string& address, Clock::time_point deadline, bool select_db) {
  std::string host, port;
  if (!utils::SplitHostPort(address, host, port) || port.empty()) {
    return Fail<redisContext*>(Error("dial tcp " + address + ": missing port in address"));
  }
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return Fail<redisContext*>(Error("context deadline exceeded"));
  // The shorter limit wins: with 2 s left and a dial timeout of 5 s, the dial gets 2 s.
  auto dial = std::min<Clock::duration>(left, options_.dial_timeout);
  redisContext* c = redisConnectWithTimeout(host.c_str(), std::atoi(port.c_str()), ToTimeval(dial));
  if (!c) return Fail<redisContext*>(Error("dial tcp " + address + ": out of memory"));
  if (c->err) {
    std::string why = Lower(c->errstr);
    redisFree(c);
    if (Clock::now() >= deadline) return Fail<redisContext*>(Error("context deadline exceeded"));
    return Fail<redisContext*>(Error("dial tcp " + address + ": connect: " + why));
  }
  // AUTH and SELECT must respect the caller's deadline as well, so the socket timeout is cut to
  // the time left.
  redisSetTimeout(c, ToTimeval(std::min<Clock::duration>(deadline - Clock::now(), options_.io_timeout)));
  auto setup = [&](std::vector<std::string> args) -> Status {
    Result<RedisReply> r = DoOn(c, args);
    return r.err;
  };
  Status err;
  if (!options_.password.empty()) err = setup({"AUTH", options_.password});
  // Skipped when AUTH failed, so the first error is the one reported, and for database 0, where a
  // new connection starts anyway.
  if (!err && select_db && options_.db != 0) err = setup({"SELECT", std::to_string(options_.db)});
  if (err) {
    redisFree(c);
    return Fail<redisContext*>(*err);
  }
  // The connection may live on in the pool, so it must not keep the shortened timeout of this
  // setup.
  redisSetTimeout(c, ToTimeval(options_.io_timeout));
  return Ok(c);
}

// Asks the sentinels in their configured order and takes the first usable answer. If none gives
// one, the failure of the last sentinel is returned; the initial message remains when the list is
// empty.
Result<std::string> RedisClient::MasterAddress(Clock::time_point deadline) {
  Error last("redis: all sentinels specified in configuration are unreachable");
  for (const auto& sentinel : options_.sentinels) {
    Result<redisContext*> c = ConnectTo(sentinel, deadline, false);
    if (!c.ok()) {
      last = *c.err;
      continue;
    }
    Result<RedisReply> r = DoOn(c.value, {"SENTINEL", "get-master-addr-by-name", options_.master_name});
    redisFree(c.value);
    if (!r.ok()) {
      last = *r.err;
      continue;
    }
    if (r.value.type == RedisReply::Type::Array && r.value.elements.size() == 2) {
      const std::string& ip = r.value.elements[0].str;
      // An address that itself contains colons needs brackets, or its end could not be told from
      // the port.
      std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
      return Ok(host + ":" + r.value.elements[1].str);
    }
    last = Error("redis: sentinel knows no master named " + options_.master_name);
  }
  return Fail<std::string>(last);
}

Result<redisContext*> RedisClient::Connect(Clock::time_point deadline) {
  if (!options_.sentinel) return ConnectTo(options_.address, deadline, true);
  Result<std::string> master = MasterAddress(deadline);
  if (!master.ok()) return Fail<redisContext*>(*master.err);
  Result<redisContext*> c = ConnectTo(master.value, deadline, true);
  if (!c.ok()) return c;
  // The sentinels may still name a master that has just become a replica.
  Result<RedisReply> role = DoOn(c.value, {"ROLE"});
  // ROLE answers an array that begins with the role's name. A failed command or a reply without
  // elements is treated like a replica, and the connection is closed.
  if (!role.ok() || role.value.elements.empty() || role.value.elements[0].str != "master") {
    redisFree(c.value);
    return Fail<redisContext*>(Error("redis: " + master.value + " is not the master of " + options_.master_name));
  }
  return c;
}

// Takes the connection pooled last, or opens one outside the lock; the deadline matters just for
// opening. The flag reused lets Do tell a pooled connection that went stale from a new one that
// failed.
Result<redisContext*> RedisClient::Take(Clock::time_point deadline, bool& reused) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      reused = true;
      return Ok(c);
    }
  }
  reused = false;
  return Connect(deadline);
}

void RedisClient::DropIdle() {
  std::vector<redisContext*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is emptied under the lock and the sockets are closed after it, so other callers do
    // not wait for the closing.
    idle.swap(idle_);
  }
  for (redisContext* c : idle) redisFree(c);
}

// Takes ownership: the context may be freed here or picked up by another thread, so the caller
// must not touch it afterwards.
void RedisClient::Give(redisContext* c, bool healthy) {
  if (healthy) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < options_.max_connections) {
      idle_.push_back(c);
      return;
    }
  }
  redisFree(c);
}

Result<RedisReply> RedisClient::DoOn(redisContext* c, const std::vector<std::string>& args) {
  // The pointers refer to the strings in args, and the lengths go along with them, so values may
  // contain zero bytes.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  if (!reply) return Fail<RedisReply>(Error(c->errstr[0] ? Lower(c->errstr) : "redis: connection lost"));
  // An error reply fails the command but leaves c->err at 0, so the connection is still usable. A
  // missing reply above means the connection itself failed.
  if (reply->type == REDIS_REPLY_ERROR) {
    Error err(std::string(reply->str, reply->len));
    freeReplyObject(reply);
    return Fail<RedisReply>(err);
  }
  RedisReply out = Convert(reply);
  freeReplyObject(reply);
  return Ok(std::move(out));
}

// A command is sent again only when it cannot have taken effect: the connection could not be
// made, a pooled connection turned out to be closed by the server, or a former master refused
// the write as a replica. A timeout is returned as it is, since the server may have run the
// command (a lock taken then would read as refused).
Result<RedisReply> RedisClient::Do(const std::vector<std::string>& args) {
  Result<RedisReply> last = Fail<RedisReply>(Error("redis: no attempt made"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool reused = false;
    // Each attempt gets a fresh deadline, so three failing connects can take about three dial
    // timeouts.
    Result<redisContext*> c = Take(Clock::now() + options_.dial_timeout, reused);
    if (!c.ok()) {
      last = Fail<RedisReply>(*c.err);
      continue;
    }
    last = DoOn(c.value, args);
    // Read before Give, which may free the context.
    int io_error = c.value->err;
    // A broken pipe means that the write hit a connection already closed. Other I/O errors, such
    // as a timeout, leave open whether the command ran.
    bool unsent = io_error == REDIS_ERR_IO && std::string(c.value->errstr).find("Broken pipe") != std::string::npos;
    bool readonly = !last.ok() && last.err->Text().rfind("READONLY", 0) == 0;
    // A connection to a replica works but refuses writes, so it is not pooled again.
    Give(c.value, io_error == 0 && !readonly);
    if (io_error == 0 && !readonly) return last;
    // After a failover or a restart every pooled connection is suspect.
    DropIdle();
    // Example: the server closed a pooled connection while it was idle, so the command ends with
    // EOF and is sent again. The same EOF on a new connection is returned, because the command may
    // have run.
    bool stale = reused && (io_error == REDIS_ERR_EOF || unsent);
    if (!readonly && !stale) return last;
  }
  return last;
}

Status RedisClient::Ping(std::chrono::nanoseconds deadline) {
  if (deadline <= std::chrono::nanoseconds::zero()) return Error("context deadline exceeded");
  auto until = Clock::now() + deadline;
  // Opens a new connection instead of using the pool, so the check covers address, password and
  // database. Dialing, setup and PING share the one deadline.
  Result<redisContext*> c = Connect(until);
  if (!c.ok()) return c.err;
  redisSetTimeout(c.value, ToTimeval(std::min<Clock::duration>(until - Clock::now(), options_.io_timeout)));
  Result<RedisReply> r = DoOn(c.value, {"PING"});
  // Restores the normal timeout before Give can pool the connection for later commands.
  redisSetTimeout(c.value, ToTimeval(options_.io_timeout));
  bool broken = c.value->err != 0;
  Give(c.value, !broken && r.ok());
  if (!r.ok() && Clock::now() >= until) return Error("context deadline exceeded");
  return r.err;
}

}  // namespace qpm::dbmanager

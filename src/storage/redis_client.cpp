/*
 * Speaks to Redis over hiredis with a pool of idle connections guarded by mu_. Do takes a pooled
 * connection or opens one, runs the command through DoOn, and hands the connection back through
 * Give, which keeps or closes it. In sentinel mode Connect first asks the sentinels for the
 * master's address and then checks the server's role. A context belongs to whoever took or opened
 * it until it is given back or freed, and network waits happen outside the lock.
 */
#include "storage/redis_client.h"

#include "base/blocking.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>

#include "base/host_port.h"
#include "base/text.h"

namespace qpm::storage {
namespace {

using Clock = std::chrono::steady_clock;

// At least 1 ms, because a zero timeval means no timeout at all to the socket options, and a
// deadline just passed leaves a negative rest. 2.5 s is 2500000 us and becomes {2, 500000}.
timeval ToTimeval(std::chrono::nanoseconds d) {
  if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Copies a reply and its nested elements, strings by length, so that zero bytes inside them
// survive. Types without a case of their own read as Nil.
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

// The caller owns the returned context. `select_db` is false for sentinels, which hold no
// databases; the password is sent to them as well.
Result<redisContext*> RedisClient::ConnectTo(const std::string& address, Clock::time_point deadline, bool select_db) {
  std::string host, port;
  if (!base::SplitHostAndPort(address, host, port) || port.empty()) {
    return InvalidInputError("dial tcp " + address + ": missing port in address");
  }
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return UnavailableError("context deadline exceeded");
  auto dial = std::min<Clock::duration>(left, options_.dial_timeout);
  redisContext* c = redisConnectWithTimeout(host.c_str(), std::atoi(port.c_str()), ToTimeval(dial));
  if (!c) return InternalError("dial tcp " + address + ": out of memory");
  if (c->err) {
    std::string why = base::ToLowerAscii(c->errstr);
    redisFree(c);
    if (Clock::now() >= deadline) return UnavailableError("context deadline exceeded");
    return UnavailableError("dial tcp " + address + ": connect: " + why);
  }
  // AUTH and SELECT get only what is left of the deadline; the full io_timeout is set once they
  // are done, since the connection may be pooled for later commands.
  redisSetTimeout(c, ToTimeval(std::min<Clock::duration>(deadline - Clock::now(), options_.io_timeout)));
  auto setup = [&](std::vector<std::string> args) -> Status { return DoOn(c, args).status(); };
  Status err;
  if (!options_.password.empty()) err = setup({"AUTH", options_.password});
  if (err.ok() && select_db && options_.db != 0) err = setup({"SELECT", std::to_string(options_.db)});
  if (!err.ok()) {
    redisFree(c);
    return err;
  }
  redisSetTimeout(c, ToTimeval(options_.io_timeout));
  return c;
}

// Asks the sentinels in their configured order and takes the first usable answer; `last` keeps the
// latest failure for when none gives one. They share one deadline, so a slow sentinel leaves less
// time for the next.
Result<std::string> RedisClient::MasterAddress(Clock::time_point deadline) {
  Status last = UnavailableError("redis: all sentinels specified in configuration are unreachable");
  for (const auto& sentinel : options_.sentinels) {
    Result<redisContext*> c = ConnectTo(sentinel, deadline, false);
    if (!c.ok()) {
      last = c.status();
      continue;
    }
    Result<RedisReply> r = DoOn(*c, {"SENTINEL", "get-master-addr-by-name", options_.master_name});
    redisFree(*c);
    if (!r.ok()) {
      last = r.status();
      continue;
    }
    if (r->type == RedisReply::Type::Array && r->elements.size() == 2) {
      const std::string& ip = r->elements[0].str;
      // An IPv6 address needs brackets before the port is joined: "::1" and "6379" give
      // "[::1]:6379".
      std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
      return host + ":" + r->elements[1].str;
    }
    last = UnavailableError("redis: sentinel knows no master named " + options_.master_name);
  }
  return last;
}

Result<redisContext*> RedisClient::Connect(Clock::time_point deadline) {
  if (!options_.sentinel) return ConnectTo(options_.address, deadline, true);
  QPM_ASSIGN_OR_RETURN(std::string master, MasterAddress(deadline));
  QPM_ASSIGN_OR_RETURN(redisContext * c, ConnectTo(master, deadline, true));
  // The sentinels may still name a master that has just become a replica.
  Result<RedisReply> role = DoOn(c, {"ROLE"});
  if (!role.ok() || role->elements.empty() || role->elements[0].str != "master") {
    redisFree(c);
    return UnavailableError("redis: " + master + " is not the master of " + options_.master_name);
  }
  return c;
}

// Takes the connection returned last. Connecting happens after the lock is released, so that a
// slow dial holds up no other thread; `reused` tells Do that the server may have closed the
// connection while it was idle.
Result<redisContext*> RedisClient::Take(Clock::time_point deadline, bool& reused) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      reused = true;
      return c;
    }
  }
  reused = false;
  return Connect(deadline);
}

void RedisClient::DropIdle() {
  std::vector<redisContext*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle.swap(idle_);
  }
  for (redisContext* c : idle) redisFree(c);
}

// max_connections bounds the idle connections, not those in use: with 16 idle, a 17th is closed on
// return.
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

Result<RedisReply> RedisClient::DoOn(redisContext* c, const std::vector<std::string>& args, bool* readonly) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  if (!reply) return UnavailableError(c->errstr[0] ? base::ToLowerAscii(c->errstr) : "redis: connection lost");
  // An error reply leaves c->err at 0, so the connection itself can still go back to the pool.
  if (reply->type == REDIS_REPLY_ERROR) {
    std::string text(reply->str, reply->len);
    freeReplyObject(reply);
    if (readonly) *readonly = text.rfind("READONLY", 0) == 0;
    return UnavailableError(std::move(text));
  }
  RedisReply out = Convert(reply);
  freeReplyObject(reply);
  return out;
}

// A command is sent again only when it cannot have taken effect: the connection could not be
// made, a pooled connection turned out to be closed by the server, or a former master refused
// the write as a replica. A timeout is returned as it is, since the server may have run the
// command (a lock taken then would read as refused).
Result<RedisReply> RedisClient::Do(const std::vector<std::string>& args) {
  base::BlockingScope blocking;
  Result<RedisReply> last = InternalError("redis: no attempt made");
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool reused = false;
    Result<redisContext*> c = Take(Clock::now() + options_.dial_timeout, reused);
    if (!c.ok()) {
      last = c.status();
      continue;
    }
    bool readonly = false;
    last = DoOn(*c, args, &readonly);
    // Read before Give, which may free the context.
    int io_error = (*c)->err;
    bool unsent = io_error == REDIS_ERR_IO && std::string((*c)->errstr).find("Broken pipe") != std::string::npos;
    Give(*c, io_error == 0 && !readonly);
    if (io_error == 0 && !readonly) return last;
    // After a failover or a restart every pooled connection is suspect.
    DropIdle();
    // Only a pooled connection can be stale: after a server restart the first attempt may meet
    // EOF, DropIdle empties the pool and the command is tried again. The same failure on a fresh
    // connection is returned.
    bool stale = reused && (io_error == REDIS_ERR_EOF || unsent);
    if (!readonly && !stale) return last;
  }
  return last;
}

Status RedisClient::Ping(std::chrono::nanoseconds deadline) {
  if (deadline <= std::chrono::nanoseconds::zero()) return UnavailableError("context deadline exceeded");
  auto until = Clock::now() + deadline;
  // A new connection, not a pooled one, so that success shows that dialling and login work now.
  QPM_ASSIGN_OR_RETURN(redisContext * c, Connect(until));
  redisSetTimeout(c, ToTimeval(std::min<Clock::duration>(until - Clock::now(), options_.io_timeout)));
  Result<RedisReply> r = DoOn(c, {"PING"});
  // The full timeout is restored before Give may pool the connection.
  redisSetTimeout(c, ToTimeval(options_.io_timeout));
  bool broken = c->err != 0;
  Give(c, !broken && r.ok());
  if (!r.ok() && Clock::now() >= until) return UnavailableError("context deadline exceeded");
  return r.status();
}

}  // namespace qpm::storage

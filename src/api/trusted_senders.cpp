/*
 * Turns away requests for a few guarded method-and-path pairs unless the sender's address is
 * trusted. The guarded set is fixed when the handler is built; each request is then either passed
 * on or noted in the shared log, aborted and answered with 403.
 */
#include "api/trusted_senders.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "api/router.h"
#include "http/envelope.h"
#include "logger/logger.h"
#include "service/access/trusted_senders.h"

namespace qpm::api {
namespace {

constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

// One line per interval; the refusals in between are counted into the next line.
class RefusalLog {
 public:
  void Note(const std::string& method, const std::string& path, const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // The flag makes the first refusal log at once, whatever the clock reads. After a line at 0 s,
    // refusals at 3, 5 and 9 s only count; one at 12 s logs "3 more refusals" and restarts the
    // count.
    if (logged_once_ && now - last_ < kRefusalLogInterval) {
      ++unlogged_;
      return;
    }
    logger::Error("refused {} {} from {}: not a trusted sender{}", method, path, address,
                  unlogged_ ? " (" + std::to_string(unlogged_) + " more refusals since the last line)" : "");
    logged_once_ = true;
    last_ = now;
    unlogged_ = 0;
  }

 private:
  std::mutex mu_;
  bool logged_once_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t unlogged_ = 0;
};

}  // namespace

http::Handler RequireTrustedSender(std::shared_ptr<service::TrustedSenders> senders, bool peers_share_a_secret) {
  std::set<std::pair<std::string, std::string>> guarded = {
      {"POST", std::string(kApiPrefix) + "/hosts/scriptResult"},
      {"POST", std::string(kApiPrefix) + "/removeAgents"},
  };
  if (!peers_share_a_secret) guarded.insert({"GET", std::string(kApiPrefix) + "/alert/update"});
  // The mutex makes the log uncopyable, so the handler holds it by pointer and its copies share
  // one count.
  auto log = std::make_shared<RefusalLog>();
  return [senders = std::move(senders), guarded = std::move(guarded), log](http::Context& c) {
    const http::Request& req = c.Req();
    // Method and path must both match exactly, and the sender is checked for guarded pairs only.
    if (!guarded.count({req.method, req.path}) || senders->Trusts(req.remote_ip)) return c.Next();
    log->Note(req.method, req.path, req.remote_ip);
    c.Abort();
    http::WriteJson(c, 403, {{"code", 403}, {"data", nullptr}, {"msg", "sender " + req.remote_ip + " is not trusted"}});
  };
}

}  // namespace qpm::api

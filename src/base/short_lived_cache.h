// Answers reused for a short while: under load many requests of one caller ask a neighbour the
// same question at once, and one answer serves them all. A key is asked by one caller at a time;
// the others wait for its answer (a blocking wait, see base::BlockingScope). Failures are not
// kept: the next caller asks again. The oldest entries go when more than max_entries are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/blocking.h"
#include "base/status.h"

namespace qpm::base {

template <typename Value>
class ShortLivedCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Shared = std::shared_ptr<const Value>;

  // A time to live of zero (or less) keeps nothing: every Get asks.
  ShortLivedCache(std::chrono::milliseconds time_to_live, size_t max_entries)
      : time_to_live_(time_to_live), max_entries_(max_entries) {}

  Result<Shared> Get(const std::string& key, const std::function<Result<Value>()>& ask) {
    if (time_to_live_.count() <= 0) return Wrap(ask());
    std::shared_future<Result<Shared>> pending;
    std::promise<Result<Shared>> mine;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto found = entries_.find(key);
      if (found != entries_.end()) {
        if (found->second.answer && Clock::now() - found->second.asked_at < time_to_live_) return found->second.answer;
        if (found->second.asking.valid()) pending = found->second.asking;
      }
      if (!pending.valid()) {
        Entry& entry = entries_[key];
        entry.asking = mine.get_future().share();
        entry.answer = nullptr;
      }
    }
    if (pending.valid()) {
      BlockingScope waiting;
      return pending.get();
    }
    const Clock::time_point asked_at = Clock::now();
    Result<Shared> answer = InternalError("not asked");
    try {
      answer = Wrap(ask());
    } catch (...) {
      // The waiters get the same exception; the key is asked afresh next time.
      {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.erase(key);
      }
      mine.set_exception(std::current_exception());
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      Entry& entry = entries_[key];
      entry.asking = {};
      if (answer.ok()) {
        entry.answer = *answer;
        entry.asked_at = asked_at;
        Trim();
      } else {
        entries_.erase(key);
      }
    }
    mine.set_value(answer);
    return answer;
  }

 private:
  struct Entry {
    Shared answer;                                  // null while asked for the first time or again
    Clock::time_point asked_at;                     // when the kept answer was asked for
    std::shared_future<Result<Shared>> asking;      // valid while a caller asks
  };

  static Result<Shared> Wrap(Result<Value> value) {
    if (!value.ok()) return value.status();
    return Shared(std::make_shared<const Value>(std::move(*value)));
  }

  // Drops expired answers, then the oldest, until at most max_entries remain; keys being asked stay.
  void Trim() {
    const Clock::time_point now = Clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      const bool expired = it->second.answer && now - it->second.asked_at >= time_to_live_;
      it = expired && !it->second.asking.valid() ? entries_.erase(it) : std::next(it);
    }
    while (entries_.size() > max_entries_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.asking.valid()) continue;
        if (oldest == entries_.end() || it->second.asked_at < oldest->second.asked_at) oldest = it;
      }
      if (oldest == entries_.end()) break;
      entries_.erase(oldest);
    }
  }

  const std::chrono::milliseconds time_to_live_;
  const size_t max_entries_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace qpm::base

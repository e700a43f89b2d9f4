// Rewrites the rule file on a thread of its own when asked, so that the request asking for it
// is answered without waiting for promtool and the restart. Requests made while a rewrite runs
// are served together by one more rewrite.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "service/rules/rule_file.h"

namespace qpm::service {

class BackgroundRewrite {
 public:
  explicit BackgroundRewrite(std::shared_ptr<RuleFile> file);
  // Waits for a running rewrite; one only asked for is dropped.
  ~BackgroundRewrite();
  BackgroundRewrite(const BackgroundRewrite&) = delete;
  BackgroundRewrite& operator=(const BackgroundRewrite&) = delete;

  // A failed rewrite is logged; the next change rewrites the file again.
  void Request();

 private:
  void Run();

  std::shared_ptr<RuleFile> file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace qpm::service

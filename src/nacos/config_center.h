// The Nacos configuration centre: reading, publishing and deleting documents, and following one
// by long polling.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "nacos/transport.h"

namespace qpm::nacos {

// Called with namespace, group, data id and the new content of a followed document.
using ConfigListener =
    std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>;

class ConfigCenter : public std::enable_shared_from_this<ConfigCenter> {
 public:
  // `cache_dir`: a copy of each document read is kept there (directory 0700, files 0600); none
  // when empty.
  ConfigCenter(std::shared_ptr<Transport> transport, std::string cache_dir);
  // Ends the listeners' polling at their next turn.
  ~ConfigCenter();

  // A missing document reads as empty content.
  Result<std::string> GetConfig(const std::string& data_id, const std::string& group);
  // Whether the centre accepted the document.
  Result<bool> PublishConfig(const std::string& data_id, const std::string& group, const std::string& content,
                             const std::string& type);
  Status DeleteConfig(const std::string& data_id, const std::string& group);
  // Starts long polling for the document; the listener is called on a thread of its own whenever
  // the content changes. Fails with the first read's error.
  Status ListenConfig(const std::string& data_id, const std::string& group, ConfigListener listener);

  // How long the server holds a poll when nothing changes.
  void SetLongPollTimeout(std::chrono::milliseconds t) { long_poll_timeout_ = t; }

 private:
  std::shared_ptr<Transport> transport_;
  std::string cache_dir_;
  std::chrono::milliseconds long_poll_timeout_{30000};
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qpm::nacos

// Sending a message as an HTTP POST of JSON, for the kinds whose receivers speak HTTP.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "service/notifications/channels/channel_kind.h"

namespace qpm::service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Posts `body` to `url` within the send deadline: ok on 2xx; 408, 429 and 5xx worth a retry
// (kUnavailable); other statuses refused for good (kInvalidInput). Error texts hold no secret.
Status PostMessage(const Delivery& delivery, const std::string& url, const std::string& body, HeaderList headers = {});

// As PostMessage, for the chat robots, which answer 200 with their own result code under
// `code_key`: 0 is success, their rate limits are worth a retry, any other code is refused.
Status PostToRobot(const Delivery& delivery, const std::string& url, const std::string& body, const char* code_key);

// `url` with `query` added to its query.
std::string WithQuery(const std::string& url, const std::string& query);

// Now, in seconds since the epoch, for the robots' signatures.
int64_t UnixSeconds();

}  // namespace qpm::service

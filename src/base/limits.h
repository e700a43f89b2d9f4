// Limits on what one request may ask for, so that one request cannot cost millions of calls.
#pragma once

#include <cstddef>

#include "base/status.h"

namespace qpm::base {

// The default of http_server.max_ids: far above any real selection of hosts or alerts.
inline constexpr size_t kDefaultMaxIds = 10000;

// Refuses a request naming more ids than `limit`: "请求中的id过多: <n>个，最多<limit>个"
// (kInvalidInput).
Status CheckIdCount(size_t count, size_t limit);

}  // namespace qpm::base

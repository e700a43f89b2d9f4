// Number parsing with the error texts the service reports.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace qpm::utils {

// A signed decimal 64-bit integer; errors read
// "strconv.ParseInt: parsing \"abc\": invalid syntax" or "...: value out of range".
Result<int64_t> ParseInt64(const std::string& text);

}  // namespace qpm::utils

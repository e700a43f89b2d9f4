// The entry line: time=..., level=..., msg=..., values quoted only when they hold characters
// other than letters, digits and - . _ / @ ^ +.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qpm::logger {

enum class Level { Fatal = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

enum class TimeLayout {
  Rfc3339,  // the format before the first configuration: 2024-05-01T08:30:00+08:00
  Plain,    // the file format: 2024-05-01 08:30:00
};

// "warning" for Warn; the other levels by their lower-case names.
std::string_view LevelName(Level level);

void AppendValue(std::string& out, std::string_view value);

// One whole line, ending in a line feed, stamped with the local time of `unix_ms`.
std::string FormatEntry(TimeLayout layout, int64_t unix_ms, Level level, std::string_view msg);

}  // namespace qpm::logger

#include "logger/line_format.h"

#include "utils/gofmt.h"
#include "utils/time_stamp.h"

namespace qpm::logger {
namespace {

bool NeedsQuoting(std::string_view v) {
  for (char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += gofmt::Quote(value);
  } else {
    out += value;
  }
}

std::string FormatEntry(TimeLayout layout, int64_t unix_ms, Level level, std::string_view msg) {
  utils::ZonedTime t = utils::LocalTime(unix_ms);
  std::string out;
  out.reserve(msg.size() + 64);
  out += "time=";
  AppendValue(out, layout == TimeLayout::Plain ? t.StoredText() : t.Rfc3339());
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);
  out += '\n';
  return out;
}

}  // namespace qpm::logger

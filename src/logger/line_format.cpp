/*
 * Turns a time, a level and a message into one key=value log line. FormatEntry puts the line
 * together, and AppendValue passes a value through AppendQuoted only when NeedsQuoting finds a
 * character outside the plain set. Control characters leave as escapes, so the one raw line feed
 * in an entry is the one that ends it.
 */
#include "logger/line_format.h"

#include <cstdio>

#include "base/time_stamp.h"
#include "base/utf8.h"

namespace qpm::logger {
namespace {

// An empty value needs no quotes, so an empty message ends the line as a bare msg=. Bytes above
// 0x7F are outside the set, so text beyond ASCII is quoted.
bool NeedsQuoting(std::string_view v) {
  for (char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return true;
}

// The value in double quotes with backslash escapes, so that an entry stays on one line:
// \" \\ \n \t and the like, other control characters and invalid bytes as \xNN, invisible
// code points as \uNNNN or \UNNNNNNNN; printable UTF-8 is kept as it is.
void AppendQuoted(std::string& out, std::string_view v) {
  out += '"';
  char buf[16];
  for (size_t i = 0; i < v.size();) {
    const base::Utf8Sequence sequence = base::DecodeUtf8(v, i);
    const uint32_t rune = sequence.code;
    const size_t len = sequence.length;
    // A length of 0 marks a byte that does not decode. Moving on by just that byte lets a good
    // sequence after it be read whole: the bytes FF 41 give \xffA.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(v[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(rune)) {
          // Copies the source bytes, so printable text needs no encoding back from the code point.
          out.append(v.substr(i, len));
        } else if (rune < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", rune);
          out += buf;
        } else if (rune < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", rune);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", rune);
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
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
  // Reached only by a value cast from outside the enumeration.
  return "unknown";
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out += value;
  }
}

std::string FormatEntry(TimeLayout layout, int64_t unix_ms, Level level, std::string_view msg) {
  base::ZonedTime t = base::LocalTime(unix_ms);
  std::string out;
  // The 64 covers everything but the message: with a quoted 25-character RFC 3339 time and
  // "warning" the rest takes 52 characters.
  out.reserve(msg.size() + 64);
  out += "time=";
  // Both layouts contain colons, so the time comes out quoted: time="2024-05-01 08:30:00".
  AppendValue(out, layout == TimeLayout::Plain ? t.StoredText() : t.Rfc3339());
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);
  out += '\n';
  return out;
}

}  // namespace qpm::logger

/*
 * Builds message text from a format string and type-erased arguments, and renders durations and
 * quoted texts. Sprintf in the header wraps each argument in an Arg whose two function pointers
 * lead back to the AppendPlain and AppendDetailed overloads; FormatArgs walks the format and picks
 * one of the two for each verb. The overloads append to the caller's string, so nested values such
 * as list elements are written in place. Quote supplies the quoted texts in the detailed forms.
 */
#include "utils/gofmt.h"

#include <charconv>
#include <cstdio>

namespace qpm::gofmt {

void AppendPlain(std::string& out, std::string_view v) { out.append(v); }
void AppendPlain(std::string& out, const std::string& v) { out.append(v); }
void AppendPlain(std::string& out, const char* v) { out.append(v ? v : ""); }
void AppendPlain(std::string& out, bool v) { out.append(v ? "true" : "false"); }
void AppendPlain(std::string& out, long long v) { out.append(std::to_string(v)); }
void AppendPlain(std::string& out, unsigned long long v) { out.append(std::to_string(v)); }

void AppendPlain(std::string& out, double v) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, so
  // 0.1 stays 0.1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec == std::errc()) out.append(buf, end);
}

void AppendPlain(std::string& out, const Error& v) { out.append(v.Text()); }

void AppendPlain(std::string& out, const Status& v) {
  if (v) {
    out.append(v->Text());
  } else {
    out.append("<nil>");
  }
}

void AppendQuoted(std::string& out, std::string_view v) { out.append(Quote(v)); }
void AppendDetailed(std::string& out, std::string_view v) { AppendQuoted(out, v); }
void AppendDetailed(std::string& out, const std::string& v) { AppendQuoted(out, v); }
void AppendDetailed(std::string& out, const char* v) { AppendQuoted(out, v ? v : ""); }

void AppendDetailed(std::string& out, const Error& v) {
  out.append("&errors.errorString{s:");
  AppendQuoted(out, v.Text());
  out.append("}");
}

void AppendDetailed(std::string& out, const Status& v) {
  if (v) {
    AppendDetailed(out, *v);
  } else {
    out.append("<nil>");
  }
}

// Arguments are taken strictly in order, and a mismatch leaves a marker in the text instead of
// failing: "%s %s" with the single argument a gives "a %!s(MISSING)".
std::string FormatArgs(std::string_view format, const Arg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = format[++i];
    bool detailed = false;
    if (verb == '#' && i + 1 < format.size()) {
      detailed = true;
      verb = format[++i];
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out.append("%!").append(1, verb).append("(MISSING)");
      continue;
    }
    const Arg& arg = args[next++];
    // Only %#v selects the detailed form; any other verb prints the plain one, since the
    // argument's type and not the verb decides how it looks.
    if (detailed && verb == 'v') {
      arg.detailed(out, arg.value);
    } else {
      arg.plain(out, arg.value);
    }
  }
  // Arguments left over are shown too: "%s" with 1 and 2 gives "1%!(EXTRA 2)".
  if (next < count) {
    out.append("%!(EXTRA ");
    for (size_t i = next; i < count; ++i) {
      if (i > next) out.append(", ");
      args[i].plain(out, args[i].value);
    }
    out.append(")");
  }
  return out;
}

namespace {

// Writes v / 10^digits with trailing zeros of the fraction removed.
void AppendScaled(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  // Restores the zeros that to_string drops in front: 1005000 with 6 digits has the fraction 5000,
  // padded to 005000 and then cut to give 1.005.
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string Duration(int64_t nanoseconds) {
  std::string out;
  // INT64_MIN has no positive counterpart, so 1 is added before negating and added back once the
  // value is unsigned.
  uint64_t u = nanoseconds < 0 ? static_cast<uint64_t>(-(nanoseconds + 1)) + 1 : static_cast<uint64_t>(nanoseconds);
  if (nanoseconds < 0) out += '-';
  if (u == 0) return "0s";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) {
    AppendScaled(out, u, 3);
    return out + "µs";
  }
  if (u < 1000000000) {
    AppendScaled(out, u, 6);
    return out + "ms";
  }
  uint64_t total_seconds = u / 1000000000;
  uint64_t hours = total_seconds / 3600;
  uint64_t minutes = (total_seconds / 60) % 60;
  if (hours) out += std::to_string(hours) + "h";
  // Minutes are written even when zero once there are hours, so 3600 seconds read 1h0m0s.
  if (hours || minutes) out += std::to_string(minutes) + "m";
  AppendScaled(out, u % 60000000000ULL, 9);
  return out + "s";
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8Length(std::string_view s, size_t i, uint32_t& rune) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length; a continuation byte in first place gives 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  rune = len == 1 ? c : c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (cc & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects encodings longer than needed (C0 80 decodes to 0, below the two-byte minimum 0x80),
  // surrogates and values above the Unicode range.
  if (rune < kMin[len] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view v) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < v.size();) {
    uint32_t rune = 0;
    size_t len = Utf8Length(v, i, rune);
    // Just one byte is escaped before decoding resumes, so a valid sequence right after a bad byte
    // is kept.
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
  return out;
}

}  // namespace qpm::gofmt

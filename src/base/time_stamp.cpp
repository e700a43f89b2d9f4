/*
 * Converts between instants and calendar text. Stored texts and RFC 3339 texts are checked field
 * by field, turned into a day count by DaysFromCivil and then into unix seconds less the zone
 * offset. In the other direction, a ZonedTime adds its offset to the instant and
 * CivilFromUnixSeconds splits the sum into date and time. Offsets come from TimeZone for the
 * service's zone and from the C library for the machine's own. The service zone is loaded once and
 * shared by later calls.
 */
#include "base/time_stamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/text.h"
#include "base/time_zone.h"

namespace qpm::base {
namespace {

// Rounds towards minus infinity, where plain division rounds towards zero. For -1 ms, -1 / 1000 is
// 0, but the instant belongs to second -1; without the correction, times before 1970 would land in
// the wrong second or day. Here b is expected to be positive or negative, never 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to lie in 1 to 12, as it indexes the table.
int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The n decimal digits of text at pos as a number; false when the text is shorter or holds
// anything else there.
bool ReadDigits(const std::string& text, size_t pos, size_t n, int& out) {
  // Checked first, so callers may ask for any position without knowing the length of the text.
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  // Day of that shifted year, from 0. March is month 0 and February month 11, and (153 * month +
  // 2) / 5 gives the days before a month: 0 for March, 31 for April, 61 for May.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 moves day 0 to 1970-01-01. For
  // that date era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilTime CivilFromUnixSeconds(int64_t s) {
  int64_t days = FloorDiv(s, 86400);
  // Never negative thanks to the floor: s = -1 gives day -1 and second 86399, which is 1969-12-31
  // 23:59:59.
  int64_t secs = s - days * 86400;
  days += 719468;
  int64_t era = FloorDiv(days, 146097);
  int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
  // spill into the next one. The three corrections stand for the 4-year, 100-year and 400-year
  // rules.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  CivilTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Turns the March-based month back: 0 to 9 become March to December, 10 and 11 become January
  // and February, which then belong to the next calendar year.
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2);
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.second = static_cast<int>(secs % 60);
  return t;
}

std::string StoredTimeText(const CivilTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(t.year), t.month, t.day,
                t.hour, t.minute, t.second);
  return buf;
}

CivilTime ZonedTime::Civil() const {
  // The offset is added before splitting, so the fields show local wall time. Milliseconds are
  // dropped downwards.
  return CivilFromUnixSeconds(FloorDiv(unix_ms, 1000) + offset_seconds);
}

std::string ZonedTime::StoredText() const { return StoredTimeText(Civil()); }

std::string ZonedTime::Rfc3339() const {
  std::string text = StoredText();
  // Index 10 is the blank between date and time as long as the year takes four characters.
  text[10] = 'T';
  if (offset_seconds == 0) return text + "Z";
  // The sign is written separately, so hours and minutes come from the magnitude: -19800 gives
  // "-05:30".
  int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return text + buf;
}

Result<ZonedTime> UnixTimeToShanghai(const std::string& millis) {
  QPM_ASSIGN_OR_RETURN(int64_t ms, ParseInt64(millis));
  QPM_ASSIGN_OR_RETURN(auto zone, TimeZone::Load("Asia/Shanghai"));
  return ZonedTime{ms, zone->OffsetAt(FloorDiv(ms, 1000))};
}

int64_t UtcMidnightMillis(const std::string& date) {
  auto digits = [&date](size_t pos, size_t n, int& out) { return ReadDigits(date, pos, n, out); };
  int year = 1, month = 1, day = 1;
  // The order matters: the length guards the fixed positions, and the month range guards the table
  // lookup in DaysIn.
  bool ok = date.size() == 10 && date[4] == '-' && date[7] == '-' && digits(0, 4, year) && digits(5, 2, month) &&
            digits(8, 2, day) && month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(year, month);
  // A text refused halfway may already have overwritten some fields, so all three are reset.
  if (!ok) year = month = day = 1;
  return DaysFromCivil(year, month, day) * 86400000LL;
}

namespace {

constexpr int kServiceZoneFixedOffset = 8 * 3600;

int ServiceZoneOffsetAt(int64_t unix_seconds) {
  // Loaded on first use, and only once. A failed load is kept as a null pointer, so the fixed
  // offset then serves until the process ends.
  static const std::shared_ptr<const TimeZone> zone = [] {
    auto loaded = TimeZone::Load(kServiceZone);
    return loaded.ok() ? *loaded : nullptr;
  }();
  return zone ? zone->OffsetAt(unix_seconds) : kServiceZoneFixedOffset;
}

}  // namespace

ZonedTime ServiceZoneTime(int64_t unix_ms) {
  return ZonedTime{unix_ms, ServiceZoneOffsetAt(FloorDiv(unix_ms, 1000))};
}

ZonedTime ServiceZoneNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return ServiceZoneTime(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

Result<ZonedTime> ParseStoredTime(const std::string& t) {
  auto num = [&t](size_t pos, size_t n, int& out) { return ReadDigits(t, pos, n, out); };
  int y, mo, d, h, mi, s;
  // The length test comes first because the separators are read by position. The && and || chain
  // also makes sure that a field is compared only after it was read.
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':' ||
      !num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s) ||
      mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || s > 59) {
    return InvalidInputError("invalid stored time \"" + t + "\"");
  }
  // The wall time counted as if it were UTC; taking off the zone's offset gives the instant.
  // "1970-01-01 08:00:00" counts 28800, and the offset of 28800 brings it to 0.
  const int64_t wall = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  // The offset in force at that wall time: taken at the instant the wall time would be under
  // the offset a moment before, which is exact outside the hour of a change.
  const int64_t unix_seconds = wall - ServiceZoneOffsetAt(wall - ServiceZoneOffsetAt(wall));
  return ServiceZoneTime(unix_seconds * 1000);
}

ZonedTime LocalTime(int64_t unix_ms) {
  std::time_t secs = static_cast<std::time_t>(FloorDiv(unix_ms, 1000));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return ZonedTime{unix_ms, static_cast<int>(tm.tm_gmtoff)};
}

ZonedTime LocalNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return LocalTime(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

Result<int64_t> ParseRfc3339(const std::string& t) {
  auto bad = [&t]() { return InvalidInputError("invalid RFC 3339 time \"" + t + "\""); };
  auto num = [&t](size_t pos, size_t n, int& out) { return ReadDigits(t, pos, n, out); };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || t.size() < 20 || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
      t[10] != 'T' || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  // At least 20 characters are present, so index 19 exists. Fraction digits are checked but do not
  // enter the result, which has whole seconds.
  if (t[pos] == '.') {
    size_t digits = 0;
    while (++pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++digits;
    if (digits == 0) return bad();
  }
  int offset = 0;
  // The zone must end the text exactly, so anything trailing is refused, as is a text that stops
  // after its fraction.
  if (pos < t.size() && t[pos] == 'Z' && pos + 1 == t.size()) {
    offset = 0;
  } else if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-') && t[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // A positive offset means local time is ahead of UTC, so it is subtracted:
  // "1970-01-01T08:00:00+08:00" gives 0.
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
}

std::string NowRfc3339Nano() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::string text = ServiceZoneTime(ns / 1'000'000).Rfc3339();
  int64_t fraction = ns % 1'000'000'000;
  // Leaves early because the trimming below relies on a nonzero digit to stop at.
  if (fraction == 0) return text;
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
  std::string frac = digits;
  while (frac.back() == '0') frac.pop_back();
  // Position 19 follows the seconds, so the fraction lands before the offset: a fraction of
  // 120000000 is inserted as ".12".
  return text.insert(19, frac);
}

}  // namespace qpm::base

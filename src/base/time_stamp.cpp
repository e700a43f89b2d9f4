#include "base/time_stamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "base/time_zone.h"

namespace qpm::base {
namespace {

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime CivilFromUnixSeconds(int64_t s) {
  int64_t days = FloorDiv(s, 86400);
  int64_t secs = s - days * 86400;
  days += 719468;
  int64_t era = FloorDiv(days, 146097);
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  CivilTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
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
  return CivilFromUnixSeconds(FloorDiv(unix_ms, 1000) + offset_seconds);
}

std::string ZonedTime::StoredText() const { return StoredTimeText(Civil()); }

std::string ZonedTime::Rfc3339() const {
  std::string text = StoredText();
  text[10] = 'T';
  if (offset_seconds == 0) return text + "Z";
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

int64_t ShanghaiTimeToUnixMillis(const std::string& date) {
  auto digits = [&date](size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (date[i] < '0' || date[i] > '9') return false;
      out = out * 10 + (date[i] - '0');
    }
    return true;
  };
  int year = 1, month = 1, day = 1;
  bool ok = date.size() == 10 && date[4] == '-' && date[7] == '-' && digits(0, 4, year) && digits(5, 2, month) &&
            digits(8, 2, day) && month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(year, month);
  if (!ok) year = month = day = 1;
  return DaysFromCivil(year, month, day) * 86400000LL;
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

}  // namespace qpm::base

// Time conversions of the alert queries and charts, and the stored time text
// "YYYY-MM-DD hh:mm:ss" (no zone; the empty text means unset).
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace qpm::base {

struct CivilTime {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// An instant with the zone offset it is expressed in.
struct ZonedTime {
  int64_t unix_ms = 0;
  int offset_seconds = 0;

  CivilTime Civil() const;
  std::string StoredText() const;
  // RFC 3339 with the offset, "Z" for UTC.
  std::string Rfc3339() const;
};

int64_t DaysFromCivil(int64_t year, int month, int day);
CivilTime CivilFromUnixSeconds(int64_t unix_seconds);
std::string StoredTimeText(const CivilTime& t);

// Decimal milliseconds since the epoch, expressed in Asia/Shanghai. Errors are the integer
// parser's (`invalid number "abc"`, kInvalidInput) or the zone loader's.
Result<ZonedTime> UnixTimeToShanghai(const std::string& millis);

// Milliseconds of 00:00:00 UTC on the date YYYY-MM-DD; an unparsable text counts as 0001-01-01.
int64_t UtcMidnightMillis(const std::string& date);

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM) as unix seconds; anything else is
// `invalid RFC 3339 time "..."` (kInvalidInput).
Result<int64_t> ParseRfc3339(const std::string& text);

// The zone of every time the service stores or answers as text: Asia/Shanghai, whatever zone
// the machine runs in. An alert's start is the monitoring server's UTC time converted into it, so
// its end, confirm and complete times, and every other stamp that is compared with them, are taken
// in it too. Without the zone database the zone's fixed offset of today (+08:00) stands in.
inline constexpr const char* kServiceZone = "Asia/Shanghai";
ZonedTime ServiceZoneTime(int64_t unix_ms);
ZonedTime ServiceZoneNow();
// A stored time text read back as the instant it names in the service's zone; anything else is
// `invalid stored time "..."` (kInvalidInput).
Result<ZonedTime> ParseStoredTime(const std::string& text);

// The machine's clock in its local zone (log lines, mail dates).
ZonedTime LocalNow();
ZonedTime LocalTime(int64_t unix_ms);
// The current time in the service's zone in RFC 3339 with up to nine fraction digits (trailing
// zeros dropped).
std::string NowRfc3339Nano();

}  // namespace qpm::base

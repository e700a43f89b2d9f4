/*
 * Checks the time helpers and the UUID maker against exact strings and numbers. Tables of cases
 * drive most of the tests, and the input is streamed into each failure message so that a failing
 * row can be told apart. Shanghai wall time is checked in both directions, from milliseconds to
 * text and from text back to the same milliseconds. One test rewrites the process-wide TZ
 * variable, so it can't share a process with threads that read the environment.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/time_stamp.h"
#include "base/time_zone.h"
#include "base/uuid.h"

namespace qpm::base {
namespace {

TEST(UnixTimeToShanghai, ConvertsMillisecondsIntoShanghaiTime) {
  struct Case {
    const char* millis;
    const char* stored;
    // The offset is given per row because it depends on the date: 584000000000 is 06:13:20 UTC,
    // and nine hours, not eight, make it 15:13:20.
    int offset;
  } cases[] = {
      {"1700000000000", "2023-11-15 06:13:20", 8 * 3600},
      {"0", "1970-01-01 08:00:00", 8 * 3600},
      {"-1000", "1970-01-01 07:59:59", 8 * 3600},
      {"1720000000000", "2024-07-03 17:46:40", 8 * 3600},
      // Daylight saving time was in force in the summer of 1988.
      {"584000000000", "1988-07-04 15:13:20", 9 * 3600},
  };
  for (const auto& c : cases) {
    auto t = UnixTimeToShanghai(c.millis);
    ASSERT_TRUE(t.ok()) << c.millis;
    EXPECT_EQ(t->StoredText(), c.stored) << c.millis;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.millis;
  }
  EXPECT_EQ(UnixTimeToShanghai("1700000000000")->Rfc3339(), "2023-11-15T06:13:20+08:00");
}

TEST(UnixTimeToShanghai, ReportsTheParserError) {
  struct Case {
    const char* millis;
    const char* error;
  } cases[] = {
      {"abc", "invalid number \"abc\""},
      {"", "invalid number \"\""},
      {"99999999999999999999", "number \"99999999999999999999\" out of range"},
      {"1.5", "invalid number \"1.5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnixTimeToShanghai(c.millis).status(), InvalidInputError(c.error)) << c.millis;
}

// The service's zone does not follow the machine's: each case runs with TZ set to a zone far
// from Shanghai's and to Shanghai itself.
TEST(ServiceZoneTime, IsShanghaiTimeWhateverTheMachinesZone) {
  struct Case {
    int64_t unix_ms;
    const char* stored;
    const char* rfc3339;
  } cases[] = {
      {1700000000000, "2023-11-15 06:13:20", "2023-11-15T06:13:20+08:00"},
      // Past 16:00 UTC on the last day of a month it is already the next month in Shanghai.
      {1798736400000, "2027-01-01 01:00:00", "2027-01-01T01:00:00+08:00"},
      {584000000000, "1988-07-04 15:13:20", "1988-07-04T15:13:20+09:00"},
  };
  const char* saved = getenv("TZ");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // replaces the value.
  const std::string before = saved ? saved : "";
  for (const char* tz : {"UTC", "America/Los_Angeles", "Asia/Shanghai"}) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; without it, local time functions may go on using the
    // zone read earlier.
    tzset();
    for (const auto& c : cases) {
      EXPECT_EQ(ServiceZoneTime(c.unix_ms).StoredText(), c.stored) << tz << " " << c.unix_ms;
      EXPECT_EQ(ServiceZoneTime(c.unix_ms).Rfc3339(), c.rfc3339) << tz << " " << c.unix_ms;
      // The stored text has no offset, so parsing has to find it from the date: 15:13:20 in July
      // 1988 must lose nine hours to give the same milliseconds.
      auto back = ParseStoredTime(c.stored);
      ASSERT_TRUE(back.ok()) << c.stored;
      EXPECT_EQ(back->unix_ms, c.unix_ms) << tz << " " << c.stored;
    }
  }
  if (saved) {
    setenv("TZ", before.c_str(), 1);
  } else {
    // An empty TZ is not the same as an absent one, so a variable that wasn't there is removed.
    unsetenv("TZ");
  }
  tzset();
}

TEST(ParseStoredTime, RefusesWhatIsNotAStoredTime) {
  for (const char* text : {"", "2024-05-01T08:30:00", "2024-05-01 08:30", "2024-02-30 00:00:00",
                           "2024-05-01 24:00:00", "2024-05-01 08:30:00+08:00", "abcd-ef-gh ij:kl:mn"}) {
    EXPECT_EQ(ParseStoredTime(text).status(), InvalidInputError(std::string("invalid stored time \"") + text + "\""))
        << text;
  }
}

// There is no status to check here: a wrong separator, an impossible day and empty text all give
// -62135596800000, midnight UTC on 0001-01-01.
TEST(UtcMidnightMillis, ReadsDatesAsUtcAndFallsBackToYearOne) {
  struct Case {
    const char* date;
    int64_t millis;
  } cases[] = {
      {"2024-03-01", 1709251200000}, {"1970-01-01", 0},
      {"2024/03/01", -62135596800000}, {"2023-02-29", -62135596800000},
      {"2024-02-29", 1709164800000},   {"", -62135596800000},
  };
  for (const auto& c : cases) EXPECT_EQ(UtcMidnightMillis(c.date), c.millis) << c.date;
}

TEST(TimeZone, UnknownZoneIsAnError) {
  auto zone = TimeZone::Load("Nowhere/Atlantis");
  EXPECT_EQ(zone.status(), NotFoundError("unknown time zone Nowhere/Atlantis"));
  EXPECT_FALSE(TimeZone::Load("../../etc/passwd").ok());
}

TEST(NewUUID, IsCanonicalVersionFour) {
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_NE(a, b);
  // Stops the test on a wrong length, since the next lines index into the text. Position 14 opens
  // the third group and holds the version; position 19 opens the fourth, where the variant bits 10
  // leave only 8, 9, a or b.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

}  // namespace
}  // namespace qpm::base

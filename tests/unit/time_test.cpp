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
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

}  // namespace
}  // namespace qpm::base

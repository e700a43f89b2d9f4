/*
 * Checks the small text helpers: reading integers, comparing secrets, splitting lists, and writing
 * lists, maps and durations for the logs. The tests are independent of each other and mostly run a
 * table of inputs against exact results, error texts included.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace qpm::base {
namespace {

// The two errors are kept apart: "out of range" is for a well-formed number that does not fit. The
// last row has too many digits and a stray letter, and the malformed text wins. Blanks are not
// trimmed.
TEST(ParseInt64, ReadsSignedDecimalsAndNamesTheInputWhenItCannot) {
  struct Case {
    const char* text;
    int64_t value;
    const char* error;  // nullptr: success
  } cases[] = {
      {"0", 0, nullptr},
      {"+42", 42, nullptr},
      {"-1700000000000", -1700000000000, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"", 0, "invalid number \"\""},
      {"-", 0, "invalid number \"-\""},
      {"abc", 0, "invalid number \"abc\""},
      {"1.5", 0, "invalid number \"1.5\""},
      {" 1", 0, "invalid number \" 1\""},
      {"9223372036854775808", 0, "number \"9223372036854775808\" out of range"},
      {"-9223372036854775809", 0, "number \"-9223372036854775809\" out of range"},
      {"99999999999999999999x", 0, "invalid number \"99999999999999999999x\""},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = ParseInt64(c.text);
    if (c.error) {
      // ASSERT and not EXPECT, because the next line needs a result that really failed.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.status(), InvalidInputError(c.error)) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
}

TEST(EqualsInConstantTime, EqualOnlyWhenEveryByteAndTheLengthMatch) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"s3cret", "s3cret", true}, {"", "", true},          {"s3cret", "s3creT", false},
      {"s3cret", "s3cre", false}, {"s3cre", "s3cret", false}, {"", "x", false},
      {std::string_view("a\0", 2), "a", false},
  };
  // One row gives its length explicitly, so its zero byte counts and the two-byte text differs
  // from "a".
  for (const auto& c : cases) EXPECT_EQ(EqualsInConstantTime(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(JoinPlain, WritesListsAndMapsAsTheLogLinesShowThem) {
  EXPECT_EQ(JoinPlain(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(JoinPlain(std::vector<std::string>{}), "[]");
  EXPECT_EQ(JoinPlain(std::vector<int64_t>{3, -1, 20}), "[3 -1 20]");
  // The keys come out sorted, though B is given first.
  EXPECT_EQ(JoinPlainMap({{"B", {"2"}}, {"A", {"1", "x"}}}), "map[A:[1 x] B:[2]]");
  EXPECT_EQ(JoinPlainMap({}), "map[]");
}

TEST(FormatDuration, PrintsTheLargestFittingUnit) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},          {150, "150ns"},          {1500, "1.5µs"},          {523400, "523.4µs"},
      {1503000, "1.503ms"}, {2000000000, "2s"},    {61500000000, "1m1.5s"}, {123000000000, "2m3s"},
      {3723000000000, "1h2m3s"}, {-1500, "-1.5µs"}, {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  // 61,500,000,000 ns is 61.5 s, so "1m1.5s". INT64_MIN is the edge case for the sign, as its
  // positive counterpart does not fit in 64 bits.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(c.ns)), c.text) << c.ns;
}

// A run of separators counts as one, so ",," and ", " leave no empty item between their
// neighbours.
TEST(SplitList, TakesCommasAndBlanksAlikeAndDropsEmptyItems) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"a", {"a"}},
      {"127.0.0.1/32, ::1/128", {"127.0.0.1/32", "::1/128"}},
      {"a,b\tc\n d,,e", {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.text), c.items) << c.text;
}

}  // namespace
}  // namespace qpm::base

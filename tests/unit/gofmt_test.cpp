/*
 * Pins a formatter that follows the conventions of Go's fmt verbs, durations and quoted strings,
 * by comparing its results with literal texts.
 */
#include "utils/gofmt.h"

#include <gtest/gtest.h>

namespace qpm::gofmt {
namespace {

TEST(Sprintf, VerbsFormatValuesAsTheMessagesExpect) {
  std::vector<std::string> list = {"a", "b", "c"};
  Status none;
  Status failed = Error("boom");
  EXPECT_EQ(Sprintf("x=%s n=%d", "t", 42), "x=t n=42");
  EXPECT_EQ(Sprintf("%v", list), "[a b c]");
  EXPECT_EQ(Sprintf("%v|%v", none, failed), "<nil>|boom");
  EXPECT_EQ(Sprintf("wrap: %w", Error("cause")), "wrap: cause");
  EXPECT_EQ(Sprintf("%#v", Error("e")), "&errors.errorString{s:\"e\"}");
  EXPECT_EQ(Sprintf("%#v", std::string("q\"t")), "\"q\\\"t\"");
  EXPECT_EQ(Sprintf("100%% %s", "done"), "100% done");
  // A verb without an argument, or an argument without a verb, is reported inside the text instead
  // of failing the call.
  EXPECT_EQ(Sprintf("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "one", 2), "one%!(EXTRA 2)");
  // The map iterates in key order, so A is printed before B although B is listed first.
  EXPECT_EQ(Sprintf("%v", std::map<std::string, std::vector<std::string>>{{"B", {"2"}}, {"A", {"1", "x"}}}),
            "map[A:[1 x] B:[2]]");
}

TEST(Duration, PrintsTheLargestFittingUnit) {
  // 3723000000000 ns is 3723 s, that is 1 h, 2 min and 3 s.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},          {150, "150ns"},          {1500, "1.5µs"},        {1503000, "1.503ms"},
      {2000000000, "2s"}, {61500000000, "1m1.5s"}, {3723000000000, "1h2m3s"}, {-1500, "-1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.ns), c.text) << c.ns;
}

TEST(Quote, EscapesControlsAndKeepsPrintableUtf8) {
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote("告警 ok"), "\"告警 ok\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  // A byte that is not valid UTF-8 is written as a hex escape, like the control bytes above.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace qpm::gofmt

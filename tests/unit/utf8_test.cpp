#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qpm::base {
namespace {

TEST(DecodeUtf8, ReadsTheWellFormedSequenceAtThePositionAndRefusesEveryOtherForm) {
  struct Case {
    std::string text;
    size_t at;
    uint32_t code;
    size_t length;  // 0: not well formed
  } cases[] = {
      {"a", 0, 'a', 1},
      {"x\x7f", 1, 0x7F, 1},
      {"\xc2\x80", 0, 0x80, 2},
      {"a\xc3\xa9", 1, 0xE9, 2},
      {"\xe2\x80\xa8", 0, 0x2028, 3},
      {"\xe7\x9b\x91", 0, 0x76D1, 3},
      {"\xef\xbf\xbd", 0, 0xFFFD, 3},
      {"\xf0\x9f\x98\x80", 0, 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4},
      {"\x80", 0, 0, 0},              // a continuation byte cannot start one
      {"\xff", 0, 0, 0},              // nor can a byte no sequence uses
      {"\xc3", 0, 0, 0},              // cut short by the end
      {"\xe7\x9b", 0, 0, 0},          // cut short by the end
      {"\xc3" "a", 0, 0, 0},          // interrupted
      {"\xc0\x80", 0, 0, 0},          // overlong NUL
      {"\xc1\xbf", 0, 0, 0},          // overlong two bytes
      {"\xe0\x9f\xbf", 0, 0, 0},      // overlong three bytes
      {"\xf0\x8f\xbf\xbf", 0, 0, 0},  // overlong four bytes
      {"\xed\xa0\x80", 0, 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0, 0},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Utf8Sequence got = DecodeUtf8(c.text, c.at);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
    if (c.length != 0) {
      EXPECT_EQ(got.code, c.code) << testing::PrintToString(c.text);
    }
  }
}

}  // namespace
}  // namespace qpm::base

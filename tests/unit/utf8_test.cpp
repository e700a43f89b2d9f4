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

// The rule file's reading: every byte is part of something, and what does not decode is U+FFFD
// over the bytes read, ending before a byte that does not continue the sequence.
TEST(DecodeUtf8, LenientlyReadsEveryByteAsPartOfACodePointOrOfAReplacement) {
  struct Case {
    std::string text;
    uint32_t code;
    size_t length;
  } cases[] = {
      {"a", 'a', 1},
      {"\xe7\x9b\x91", 0x76D1, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},           // a non-character is the writer's to refuse
      {"\x80", 0xFFFD, 1},                    // a continuation byte alone
      {"\xc3", 0xFFFD, 1},                    // cut short by the end
      {"\xe7\x9b", 0xFFFD, 2},                // cut short by the end after one continuation
      {"\xe7\x9b" "a", 0xFFFD, 2},            // interrupted: "a" starts the next
      {"\xc0\x80", 0, 2},                     // an overlong form passes
      {"\xc1\x81", 'A', 2},
      {"\xed\xa0\x80", 0xFFFD, 3},           // a surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 4},       // past U+10FFFF
      {"\xf8\x80\x80\x81", 1, 4},            // F8 to FF claim four bytes, as F0 does
      {"\xff\xbf\xbf\xbf", 0xFFFD, 4},
  };
  for (const auto& c : cases) {
    const Utf8Sequence got = DecodeUtf8(c.text, 0, Utf8Reading::kLenient);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(got.code, c.code) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace qpm::base

// Reading UTF-8 text one code point at a time, for the writers that escape what is not
// well-formed or not printable (the reply's JSON strings, the log line's quoted values, the rule
// file's values), and writing a code point back as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qpm::base {

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

struct Utf8Sequence {
  uint32_t code = 0;  // the code point, when `length` is not zero
  size_t length = 0;  // bytes it takes, 1 to 4; 0 when the bytes at the position are not one
};

enum class Utf8Reading {
  // Only a well-formed sequence reads; anything else has length 0.
  kWellFormed,
  // Every byte reads as part of something, as the rule file's writer has always read its values:
  // a lead byte claims the length its high bits give (F8 to FF claim four, as F0 does), overlong
  // forms pass, and a sequence cut short by the end or by a byte that does not continue it ends
  // before that byte. What does not decode (a lone continuation byte, a cut sequence, a surrogate,
  // a code point past U+10FFFF) is kReplacementCharacter over the bytes read.
  kLenient,
};

// The sequence that starts at text[at] (at < text.size()). Well formed, a byte that cannot
// start a sequence, one cut short or interrupted, an overlong form, a surrogate and a code
// point past U+10FFFF are not.
Utf8Sequence DecodeUtf8(std::string_view text, size_t at, Utf8Reading reading = Utf8Reading::kWellFormed);

// Appends the code point (at most U+10FFFF) in its shortest form.
void AppendUtf8(std::string& out, uint32_t code);

}  // namespace qpm::base

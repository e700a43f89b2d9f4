// Reading UTF-8 text one code point at a time, for the writers that escape what is not
// well-formed or not printable (the reply's JSON strings, the log line's quoted values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qpm::base {

struct Utf8Sequence {
  uint32_t code = 0;  // the code point, when `length` is not zero
  size_t length = 0;  // bytes it takes, 1 to 4; 0 when the bytes at the position are not one
};

// The well-formed sequence that starts at text[at] (at < text.size()). A byte that cannot
// start a sequence, one cut short or interrupted, an overlong form, a surrogate and a code
// point past U+10FFFF are not well formed.
Utf8Sequence DecodeUtf8(std::string_view text, size_t at);

}  // namespace qpm::base

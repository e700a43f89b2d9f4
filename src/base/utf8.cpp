/*
 * Converts between UTF-8 bytes and code points, keeping no state between calls. A reader walks a
 * text by adding the returned length to its position; a lenient read returns at least 1, so such a
 * walk always advances, while a refused well-formed read returns 0 and leaves the step to the
 * caller.
 */
#include "base/utf8.h"

namespace qpm::base {

Utf8Sequence DecodeUtf8(std::string_view text, size_t at, Utf8Reading reading) {
  const bool lenient = reading == Utf8Reading::kLenient;
  // What a sequence that does not decode reads as, `read` bytes long.
  const auto refused = [lenient](size_t read) { return lenient ? Utf8Sequence{kReplacementCharacter, read} : Utf8Sequence{}; };
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (lenient && lead >= 0xF8) length = 4;
  if (length == 0) return refused(1);
  // The mask keeps the payload bits of the lead byte: for length 3 it is 0x0F, so E2 82 AC starts
  // as 2 and ends as 0x20AC.
  uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
  for (size_t k = 1; k < length; ++k) {
    if (at + k == text.size()) return refused(k);
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return refused(k);
    code = (code << 6) | (next & 0x3F);
  }
  // The shortest form only: each length starts where the one before ends.
  static constexpr uint32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by length. C0 80 decodes to 0, below the 0x80 of length 2, so it is
  // refused when well-formed text is required and read as code 0 when lenient.
  if ((!lenient && code < kLowest[length]) || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return refused(length);
  }
  return {code, length};
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace qpm::base

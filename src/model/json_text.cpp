#include "model/json_text.h"

#include <array>

#include "base/utf8.h"

namespace qpm::model {

std::string EscapeHtmlInJson(const std::string& encoded) {
  std::string out;
  out.reserve(encoded.size() + 16);
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    // <, > and & can only occur inside strings, so replacing them everywhere is exact.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < encoded.size() && encoded[i + 1] == '\x80' &&
               (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
      out += encoded[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeJson(const nlohmann::ordered_json& value) {
  return EscapeHtmlInJson(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string EncodeJson(const nlohmann::json& value) {
  return EscapeHtmlInJson(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// Printable ASCII other than the quote, the backslash and the three HTML-sensitive characters:
// written as it is.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7e; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

// The length of the well-formed UTF-8 sequence of two to four bytes at the start of `text`, or 0
// when it is not one, or is U+2028 or U+2029 (which the replies escape). Overlong forms,
// surrogates and code points past U+10FFFF are not well formed.
size_t MultibyteLength(std::string_view text) {
  const base::Utf8Sequence sequence = base::DecodeUtf8(text, 0);
  if (sequence.length < 2 || sequence.code == 0x2028 || sequence.code == 0x2029) return 0;
  return sequence.length;
}

// Text that needs no escape at all: plain bytes and well-formed UTF-8 other than U+2028 and
// U+2029, which the encoder writes as they are.
bool WrittenAsItIs(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlainBytes[c]) {
      ++i;
      continue;
    }
    const size_t length = c >= 0x80 ? MultibyteLength(text.substr(i)) : 0;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

// Text the encoder would write unchanged goes out as it is; any other text takes the encoder's
// path, so both write the same bytes.
void AppendJsonString(std::string& out, std::string_view text) {
  if (!WrittenAsItIs(text)) {
    out += EncodeJson(nlohmann::ordered_json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace qpm::model

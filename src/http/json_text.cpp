#include "http/json_text.h"

#include <array>

namespace qpm::http {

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

}  // namespace

// Text of plain bytes only goes out as it is; any other text takes the encoder's path, so both
// write the same bytes.
void AppendJsonString(std::string& out, std::string_view text) {
  for (char c : text) {
    if (!kPlainBytes[static_cast<unsigned char>(c)]) {
      out += EncodeJson(nlohmann::ordered_json(std::string(text)));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace qpm::http

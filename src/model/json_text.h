// JSON text as every reply of the service writes it: UTF-8 kept as is, <, > and & written as
// \u003c, \u003e and \u0026 (and U+2028, U+2029 escaped), invalid UTF-8 replaced.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qpm::model {

std::string EncodeJson(const nlohmann::ordered_json& value);
std::string EncodeJson(const nlohmann::json& value);

// Appends `text` as one JSON string, byte for byte as EncodeJson writes that string inside any
// value; for writing large replies without building a JSON value first.
void AppendJsonString(std::string& out, std::string_view text);

// Escapes the HTML-sensitive characters of already encoded JSON text.
std::string EscapeHtmlInJson(const std::string& encoded);

}  // namespace qpm::model

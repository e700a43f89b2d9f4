#include "model/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qpm::model {
namespace {

using nlohmann::ordered_json;

// A string appended on its own is written as the encoder writes it inside a value, whether it
// goes out as it is (plain ASCII, well-formed UTF-8) or takes the encoder's path (escapes,
// U+2028 and U+2029, anything that is not well-formed UTF-8). A text takes one path as a whole, so
// each case holds one irregular sequence.
TEST(JsonText, AppendedStringMatchesTheEncoder) {
  const std::string cases[] = {"",
                               "127.0.0.1:9100",
                               "5e8f11ae-2cbe-4928-acd7-a891a052d766",
                               " ~!#$%'()*+,-./:;=?@[]^_`{|}",
                               "quote \" and backslash \\",
                               "<b>&amp;</b>",
                               "tab\tnew line\nbell\a",
                               std::string("nul\0byte", 8),
                               "del\x7f",
                               "运维部",
                               "CPU使用大于80%，当前使用率91.5%. ",
                               "中文<tag>",
                               "two \xC2\xA9, three \xE2\x82\xAC, four \xF0\x9F\x98\x80 bytes",
                               "edges \xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
                               "line\xE2\x80\xA8separator",
                               "paragraph\xE2\x80\xA9separator",
                               "\xE2\x80\xA7 and \xE2\x80\xAA beside the separators",
                               "invalid \xff utf-8",
                               "overlong \xC0\xAF",
                               "overlong \xC1\xBF",
                               "overlong three \xE0\x80\xAF",
                               "overlong four \xF0\x80\x80\xAF",
                               "surrogate \xED\xA0\x80",
                               "surrogate \xED\xBF\xBF",
                               "past U+10FFFF \xF4\x90\x80\x80",
                               "no such lead \xF5\x80\x80\x80",
                               "lone continuation \x80 byte",
                               "cut short \xE4\xB8",
                               "cut at the end \xF0\x9F\x98",
                               "lead then ASCII \xE4x\xB8"};
  for (const std::string& text : cases) {
    std::string out = "[";
    AppendJsonString(out, text);
    EXPECT_EQ(out + "]", EncodeJson(ordered_json::array({text}))) << text;
  }
}

}  // namespace
}  // namespace qpm::model

/*
 * Parses query and header text into typed values and hands the first failure back as a status, so
 * that each handler writes its own answer.
 */
#include "api/request.h"

#include <cctype>
#include <optional>

#include "base/text.h"

namespace qpm::api {
namespace {

// Writes `out` only when the value is present, so the caller's initial value stands otherwise.
Status ReadCount(const http::Context& c, const char* key, int64_t& out) {
  std::string text = c.Query(key);
  if (text.empty()) return Status::Ok();
  QPM_ASSIGN_OR_RETURN(out, base::ParseInt64(text));
  return Status::Ok();
}

// The first "%" escape of the text that is not "%" and two hex digits, as written ("%zz", "%4").
std::string FirstBadEscape(const std::string& text) {
  // The cast is needed because isxdigit is undefined for negative char values, which UTF-8 bytes
  // can give; the bounds test covers a text that ends right after "%".
  auto hex = [&text](size_t i) { return i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); };
  for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1)) {
    // substr stops at the end of the text: "a%4" gives "%4" and "a%zzb" gives "%zz".
    if (!hex(i + 1) || !hex(i + 2)) return text.substr(i, 3);
  }
  return "";
}

}  // namespace

Result<base::PageRequest> ReadPage(const http::Context& c) {
  base::PageRequest page;
  QPM_RETURN_IF_ERROR(ReadCount(c, "page", page.number));
  QPM_RETURN_IF_ERROR(ReadCount(c, "size", page.size));
  return page;
}

Result<model::UserInfo> DecodeUserHeader(const std::string& header) {
  std::optional<std::string> decoded = http::Unescape(header, true);
  if (!decoded) return InvalidInputError("user解码失败: invalid URL escape \"" + FirstBadEscape(header) + "\"");
  auto json = model::ParseJson(*decoded);
  if (!json.ok()) return InvalidInputError("反序列化user失败: " + json.status().message());
  model::UserInfo user;
  if (Status err = model::FromJson(*json, user); !err.ok()) return InvalidInputError("反序列化user失败: " + err.message());
  return user;
}

}  // namespace qpm::api

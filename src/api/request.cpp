#include "api/request.h"

#include <cctype>

#include "base/text.h"

namespace qpm::api {
namespace {

Status ReadCount(const http::Context& c, const char* key, int64_t& out) {
  std::string text = c.Query(key);
  if (text.empty()) return Status::Ok();
  QPM_ASSIGN_OR_RETURN(out, base::ParseInt64(text));
  return Status::Ok();
}

}  // namespace

Result<base::PageRequest> ReadPage(const http::Context& c) {
  base::PageRequest page;
  QPM_RETURN_IF_ERROR(ReadCount(c, "page", page.number));
  QPM_RETURN_IF_ERROR(ReadCount(c, "size", page.size));
  return page;
}

Result<model::UserInfo> DecodeUserHeader(const std::string& header) {
  std::string decoded;
  for (size_t i = 0; i < header.size(); ++i) {
    char ch = header[i];
    if (ch == '+') {
      decoded += ' ';
    } else if (ch == '%') {
      auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
      if (i + 2 >= header.size() || !hex(header[i + 1]) || !hex(header[i + 2])) {
        return InvalidInputError("user解码失败: invalid URL escape \"" + header.substr(i, 3) + "\"");
      }
      decoded += static_cast<char>(std::stoi(header.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += ch;
    }
  }
  auto json = model::ParseJson(decoded);
  if (!json.ok()) return InvalidInputError("反序列化user失败: " + json.status().message());
  model::UserInfo user;
  if (Status err = model::FromJson(*json, user); !err.ok()) return InvalidInputError("反序列化user失败: " + err.message());
  return user;
}

}  // namespace qpm::api

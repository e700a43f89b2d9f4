// The response envelope of the JSON endpoints: HTTP 200 with the outcome in "code", keys in
// alphabetical order, content type "application/json; charset=utf-8".
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/context.h"
#include "base/status.h"
#include "base/page.h"

namespace qpm::http {

using nlohmann::ordered_json;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// {"code":200,"data":…,"msg":"…"}
void Success(Context& c, const ordered_json& data, std::string_view msg);
// {"code":400,"data":…,"msg":"…"}
void Fail(Context& c, const ordered_json& data, std::string_view msg);
// {"code":200,"data":[…],"ok":true,"page":1,"size":10,"total":25}
void DataPagination(Context& c, const ordered_json& page, int64_t total, const base::PageRequest& q);
// The same with the list already written as JSON text (model::EncodeJsonList).
void DataPaginationEncoded(Context& c, std::string_view encoded_page, int64_t total, const base::PageRequest& q);

// Writes any JSON value as the whole body with the given status.
void WriteJson(Context& c, int status, const ordered_json& value);

// Reads the JSON request body into `out` with `decode` (a record's FromJson). An undecodable
// body answers HTTP 400 at once, records the error on the request and returns it; the handler
// then sends its failure envelope, which goes out under that status.
template <typename T, typename Decode>
Status BindJSON(Context& c, T& out, Decode decode);

Status BindJSONValue(Context& c, nlohmann::json& out);

template <typename T, typename Decode>
Status BindJSON(Context& c, T& out, Decode decode) {
  nlohmann::json body;
  QPM_RETURN_IF_ERROR(BindJSONValue(c, body));
  if (Status err = decode(body, out); !err.ok()) {
    c.AbortWithError(400, err);
    return err;
  }
  return Status::Ok();
}

}  // namespace qpm::http

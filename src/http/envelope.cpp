/*
 * Turns handler results into JSON response text for the context, and request bodies into parsed
 * JSON. The fixed keys are joined as plain text while payload and message pass through
 * model::EncodeJson, so the envelope's key order is the order written here. DataPagination encodes
 * its list and leaves the rest to DataPaginationEncoded.
 */
#include "http/envelope.h"

#include <memory>

#include "model/json_text.h"
#include "model/records.h"

namespace qpm::http {
namespace {

void WriteEnvelope(Context& c, int code, const ordered_json& data, std::string_view msg) {
  // Wrapping msg as a JSON string supplies its quotes and escapes, so a quote inside the message
  // cannot end the field early.
  std::string body = "{\"code\":" + std::to_string(code) + ",\"data\":" + model::EncodeJson(data) +
                     ",\"msg\":" + model::EncodeJson(ordered_json(std::string(msg))) + "}";
  c.Data(200, kJsonContentType, body);
}

}  // namespace

void Success(Context& c, const ordered_json& data, std::string_view msg) { WriteEnvelope(c, 200, data, msg); }

void Fail(Context& c, const ordered_json& data, std::string_view msg) { WriteEnvelope(c, 400, data, msg); }

void DataPagination(Context& c, const ordered_json& page, int64_t total, const base::PageRequest& q) {
  DataPaginationEncoded(c, model::EncodeJson(page), total, q);
}

void DataPaginationEncoded(Context& c, std::string_view encoded_page, int64_t total, const base::PageRequest& q) {
  std::string body;
  // The fixed text takes 55 bytes, which leaves 41 for the three numbers before the string has to
  // grow.
  body.reserve(encoded_page.size() + 96);
  body += "{\"code\":200,\"data\":";
  // Goes in verbatim, so it must already be complete JSON text.
  body += encoded_page;
  body += ",\"ok\":true,\"page\":" + std::to_string(q.number) + ",\"size\":" + std::to_string(q.size) +
          ",\"total\":" + std::to_string(total) + "}";
  // Handed over rather than copied: a whole alert list is tens of megabytes.
  c.Data(200, kJsonContentType, std::make_shared<const std::string>(std::move(body)));
}

void WriteJson(Context& c, int status, const ordered_json& value) {
  c.Data(status, kJsonContentType, model::EncodeJson(value));
}

Status BindJSONValue(Context& c, nlohmann::json& out) {
  Result<nlohmann::json> parsed = model::ParseJson(c.Req().body);
  // On this path out keeps its old value.
  if (!parsed.ok()) {
    c.AbortWithError(400, parsed.status());
    return parsed.status();
  }
  out = std::move(parsed).value();
  return Status::Ok();
}

}  // namespace qpm::http
